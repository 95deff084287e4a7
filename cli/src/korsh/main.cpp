// korsh: the interactive shell. main only builds the runtime and runs the session on it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "korsh/argparse.h"
#include "korsh/repl.h"

int main(int argc, char** argv) {
  // A server that hangs up mid-write must surface as an I/O error, not kill the shell.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = korsh::parse_args(argc, argv);
  if (auto* exit_now = std::get_if<korsh::ExitNow>(&parsed)) return exit_now->status;

  boost::asio::io_context runtime(1);
  int status = 1;
  boost::asio::co_spawn(runtime, korsh::start_repl(std::get<korsh::ShellArgs>(std::move(parsed))),
                        [&](std::exception_ptr error, int result) {
                          if (error) {
                            try {
                              std::rethrow_exception(error);
                            } catch (const std::exception& e) {
                              std::fprintf(stderr, "ERROR: %s\n", e.what());
                            }
                            return;
                          }
                          status = result;
                        });
  runtime.run();
  std::fflush(stdout);
  return status;
}
