/*
 * Runs one switchover request on the caller's thread: it reads etcd to turn down requests that
 * cannot work, creates the request key under a lease, then polls that key until it reaches a final
 * stage or time runs out. The three steps run in that order and the first error ends the run. They
 * share the lease id, which stays 0 until etcd grants one; the destructor uses it to withdraw the
 * request on each way out.
 */
#include "cluster/switchover_command.h"

#include <fmt/format.h>

#include <thread>

#include "cluster/etcd_client.h"
#include "cluster/records.h"
#include "cluster/switchover_record.h"

namespace kord::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Stage = SwitchoverRecord::Stage;
using Failed = std::unexpected<std::string>;

// The bound of each etcd call the command makes.
constexpr milliseconds CALL_LIMIT{2000};
// How often it looks at the request while the members work.
constexpr milliseconds POLL{10};
// What the command allows beyond the timeout the members apply, for their own etcd calls.
constexpr milliseconds GRACE{2000};

std::string unreachable(const EtcdError& e) { return "etcd: " + e.message; }

// The part of the wait the request had reached when the time ran out.
std::string timed_out(const SwitchoverRecord& last, const std::string& to, milliseconds timeout) {
  // Ready and Done share the default text: the target has confirmed the record and only its taking
  // the role is outstanding. wait() returns on Taken and Failed itself, so they do not reach this
  // function.
  switch (last.stage) {
    case Stage::Asked:
      return fmt::format("The primary did not take up the switchover to {} within {} ms", to,
                         timeout.count());
    case Stage::Fenced:
      return fmt::format("{} did not confirm the primary's last record within {} ms", to,
                         timeout.count());
    default:
      return fmt::format("{} did not take the primary role within {} ms", to, timeout.count());
  }
}

class Command {
 public:
  explicit Command(const SwitchoverSettings& s)
      : s_(s),
        etcd_(s.etcd, CALL_LIMIT),
        keys_(s.group),
        key_(switchover_key(s.group)),
        to_(host_port_text(s.to)) {}
  ~Command() {
    // 0 means no lease was granted. Revoking deletes the key bound to the lease; if the call
    // fails, the key goes when the lease expires.
    if (lease_ != 0) (void)etcd_.revoke(lease_);
  }

  std::expected<std::uint64_t, std::string> run() {
    if (auto checked = check(); !checked) return Failed(checked.error());
    if (auto asked = ask(); !asked) return Failed(asked.error());
    return wait();
  }

 private:
  std::expected<void, std::string> check() {
    auto leader = etcd_.range(keys_.leader);
    if (!leader) return Failed(unreachable(leader.error()));
    if (leader->kvs.empty()) {
      return Failed(
          fmt::format("Group {} has no primary: there is nothing to switch over", s_.group));
    }
    auto rec = decode_leader(leader->kvs[0].value);
    if (!rec) return Failed(fmt::format("The leader key of group {} is unreadable", s_.group));
    if (rec->advertise == s_.to) {
      return Failed(
          fmt::format("{} is already the primary of group {} (term {})", to_, s_.group, rec->term));
    }
    auto member = etcd_.range(keys_.node(s_.to));
    if (!member) return Failed(unreachable(member.error()));
    if (member->kvs.empty()) {
      return Failed(fmt::format("{} is not a live member of group {}", to_, s_.group));
    }
    return {};
  }

  std::expected<void, std::string> ask() {
    // Nothing here renews the lease, so it must outlast the wait. With a 500 ms timeout, 2500 ms
    // rounds up to 3 s and the margin makes it 8 s, while wait() gives up after about 2.5 s.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(s_.timeout + GRACE) + 5s;
    auto granted = etcd_.grant(seconds.count());
    if (!granted) return Failed(unreachable(granted.error()));
    // Stored before the transaction, so that the destructor also revokes the lease when the put
    // fails or is refused.
    lease_ = *granted;
    SwitchoverRecord asked;
    asked.to = s_.to;
    asked.timeout_ms = static_cast<std::uint64_t>(s_.timeout.count());
    // A create revision of 0 means the key does not exist. Test and put are one transaction, so of
    // two commands started together only one creates the request.
    auto put = etcd_.txn({{key_, Compare::Target::CreateRevision, 0, ""}},
                         {{key_, encode(asked), lease_}});
    if (!put) return Failed(unreachable(put.error()));
    if (!put->succeeded) {
      return Failed(fmt::format("A switchover of group {} is already under way", s_.group));
    }
    return {};
  }

  std::expected<std::uint64_t, std::string> wait() {
    // The grace lets a member's own verdict, reached at the end of the timeout, arrive before the
    // command gives up with a vaguer text.
    const auto deadline = Clock::now() + s_.timeout + GRACE;
    SwitchoverRecord last;
    last.to = s_.to;
    std::string etcd_error;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(POLL);
      auto got = etcd_.range(key_);
      if (!got) {
        // A failed read does not end the wait, since the members may still be finishing the
        // switch; the text is kept for the final error.
        etcd_error = got.error().message;
        continue;
      }
      if (got->kvs.empty()) {
        return Failed(fmt::format("The switchover request of group {} vanished", s_.group));
      }
      auto rec = decode_switchover(got->kvs[0].value);
      if (!rec) return Failed("The switchover request became unreadable");
      last = *rec;
      if (rec->stage == Stage::Failed) return Failed("Switchover failed: " + rec->reason);
      // Done is not enough to return: the leader key has been handed over by then, but the target
      // has not yet reported that it is the primary.
      if (rec->stage == Stage::Taken) return rec->term;
    }
    // The etcd error is reported only if no progress was ever seen. After Fenced or later, the
    // stage says more about where the switch stopped.
    if (!etcd_error.empty() && last.stage == Stage::Asked) {
      return Failed("etcd: " + etcd_error);
    }
    return Failed(timed_out(last, to_, s_.timeout));
  }

  // A reference to the caller's settings, which must outlive this object.
  const SwitchoverSettings& s_;
  EtcdClient etcd_;
  const GroupKeys keys_;
  const std::string key_;
  const std::string to_;
  std::int64_t lease_ = 0;
};

}  // namespace

std::expected<std::uint64_t, std::string> run_switchover(const SwitchoverSettings& settings) {
  // The temporary is destroyed before this function returns, so the request is already withdrawn,
  // or the attempt made, when the caller gets the result.
  return Command(settings).run();
}

}  // namespace kord::cluster
