// QuerySource: what the readers of serialized queries need of the snapshot
// they read in. A query names its prefixes by UUID and its tag index through
// them; the workspace layer (Snapshot) provides both, so the query readers
// here do not reach up into it.
//
// Contract:
//   - getQueryMemspace(uuid): the open prefix with that UUID (0: the current
//     one) as a memspace, open for as long as the source is; raises
//     InputException "Prefix: <uuid in decimal> not found" when there is none;
//   - getQueryTagIndex(memspace): the tag index of a memspace this source
//     handed out by getQueryMemspace; raises InternalException as the
//     resource look-up does when the prefix has none.
// The readers ask for a prefix where its UUID is read and for its tag index
// after the rest of the node is checked, so a damaged stream is refused for
// its first fault.
//
// Thread safety: as the snapshot's (under the API lock).
#pragma once

#include <cstdint>

namespace kvl {

class Memspace;
class TagIndexBase;

class QuerySource {
public:
  virtual Memspace& getQueryMemspace(std::uint64_t uuid) = 0;
  virtual TagIndexBase& getQueryTagIndex(Memspace& memspace) = 0;

protected:
  QuerySource() = default;
  ~QuerySource() = default;
};

}  // namespace kvl
