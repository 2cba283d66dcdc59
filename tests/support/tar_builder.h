// Archive bytes built by hand, independently of the tool's own tar code, so
// that tests can feed the restore damaged and hostile archives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace berthstow::testing {

struct TarMember {
  char type = '0';
  std::string name{};
  long long mode = 0644;
  std::string data{};
  std::string link{};
  long long uid = 0;
  long long gid = 0;
  long long mtime = 1500000000;
  long long major = 0;
  long long minor = 0;
  // The ustar prefix field, stored as given (the name is never split).
  std::string prefix{};
  // The size the header claims; the data's length when unset.
  std::optional<long long> size{};
};

inline constexpr std::size_t kTarBlock = 512;

// One sealed ustar header block. Numbers that do not fit their octal field
// are stored in base-256.
std::string tarHeader(const TarMember& m);
// The header, the data and the padding to a whole block.
std::string tarMember(const TarMember& m);
// "<length> <key>=<value>\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value);
// An extended header member ('x' or 'g') holding the records as given.
std::string paxMember(const std::string& records, char type = 'x');
// The two zero blocks that end an archive.
std::string tarTrailer();

// Overwrites bytes of the header block at `headerOffset` and, unless told
// not to, seals it again with a correct checksum.
void patchHeader(std::string& archive, std::size_t headerOffset, std::size_t fieldOffset,
                 const std::string& bytes, bool reseal = true);

}  // namespace berthstow::testing
