// Whose shares a uid counts in, from the subordinate id ranges of /etc/subuid: a user
// may run processes under every uid of its ranges (in a user namespace), so those uids
// are that user's as far as the daemon's shares go.
//
// Lines are `name_or_uid:start:count`; blank lines and lines starting with '#' are
// skipped; any other line that is not such a range is ignored with its reason. A uid
// that ranges of two users hold counts in neither's share but in one of its own,
// kSharedOwner's, which every such uid shares: neither user can take the other's share
// through it, and all of them together hold one user's share at the most. The uids of
// root's own ranges (its containers) count there too, never in root's reserve, and a
// range that would hold uid 0 is ignored: root's reserve is never anyone else's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privhelper::policy {

// The policy files' NameResolver (client_policy.h), the same type: a user name's uid
// when `is_user`.
using IdResolver = std::function<std::optional<std::uint32_t>(bool is_user, std::string_view name)>;

// No process can have it (it is (uid_t)-1): the one account of every shared uid.
inline constexpr std::uint32_t kSharedOwner = 0xffffffffu;

class SubordinateIds {
 public:
  struct Ignored {
    int line;
    std::string reason;
  };

  SubordinateIds() = default;

  // `resolve` turns a user name into its uid (is_user true); a name it does not know
  // makes its line ignored.
  static SubordinateIds Parse(std::string_view text, const IdResolver& resolve);

  // The uid whose shares `uid` counts in: a range's owner, kSharedOwner, or `uid`
  // itself when no range holds it. Logarithmic in the number of ranges.
  std::uint32_t OwnerOf(std::uint32_t uid) const;

  const std::vector<Ignored>& ignored() const { return ignored_; }
  // Disjoint runs of uids, in order, each with one owner.
  struct Run {
    std::uint32_t first;
    std::uint32_t last;  // inclusive
    std::uint32_t owner;
  };
  const std::vector<Run>& runs() const { return runs_; }

 private:
  std::vector<Run> runs_;
  std::vector<Ignored> ignored_;
};

}  // namespace privhelper::policy
