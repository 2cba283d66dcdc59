#include "restore/attributes.h"

#include <cstring>

#include "base/output.h"

namespace berthstow::restore {
namespace {

void notRestored(const std::string& what, const std::string& path, const std::string& why) {
  output::line(what + " of " + path + " not restored: " + why);
}

// An ACL saved as an attribute is taken as it stands, with its numeric IDs
// as the owners are; the text form only where no such attribute came.
void addAcl(fsys::Xattrs& xattrs, std::string_view key, const std::string& text,
            const std::string& path) {
  if (text.empty() || xattrs.contains(std::string(key))) return;
  auto binary = fsys::aclFromText(text);
  if (!binary) {
    notRestored(key == fsys::kAclAccess ? "Access ACL" : "Default ACL", path,
                binary.error().message);
    return;
  }
  xattrs[std::string(key)] = std::move(*binary);
}

}  // namespace

void applyAttributes(const tar::Header& h, const fsys::XattrTarget& target, const std::string& path,
                     Inherited inherited) {
  const bool fromDirectory = inherited == Inherited::defaultAcl;
  if (h.xattrs.empty() && h.aclAccess.empty() && h.aclDefault.empty() && !fromDirectory) return;
  fsys::Xattrs xattrs = h.xattrs;
  addAcl(xattrs, fsys::kAclAccess, h.aclAccess, path);
  addAcl(xattrs, fsys::kAclDefault, h.aclDefault, path);
  // Only directories hold a default ACL: elsewhere the removal just fails.
  for (std::string_view key : {fsys::kAclAccess, fsys::kAclDefault}) {
    if (fromDirectory && !xattrs.contains(std::string(key))) (void)target.remove(std::string(key));
  }
  // The capability last: nothing after it may clear it.
  auto set = [&](const std::string& key, const std::string& value) {
    if (int err = fsys::writeXattr(target, key, value)) {
      notRestored("Attribute " + key, path, std::strerror(err));
    }
  };
  const std::string capability(fsys::kCapability);
  for (const auto& [key, value] : xattrs) {
    if (key != capability) set(key, value);
  }
  if (auto it = xattrs.find(capability); it != xattrs.end()) set(it->first, it->second);
}

}  // namespace berthstow::restore
