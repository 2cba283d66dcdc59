#include "backup/attributes.h"

namespace berthstow::backup {

Status addAttributes(tar::Header& h, const std::string& path, const fsys::WalkPlace& place) {
  return addAttributes(h, path, fsys::XattrTarget::at(place.dirFd, place.name));
}

Status addAttributes(tar::Header& h, const std::string& path, const fsys::XattrTarget& target) {
  auto xattrs = fsys::readXattrs(target, path);
  if (!xattrs) return unexpected(xattrs.error());
  // Both tools restore an ACL from its text form; an ACL value the text
  // form cannot hold stays an attribute, so that nothing is lost.
  for (auto [key, text] :
       {std::pair{fsys::kAclAccess, &h.aclAccess}, std::pair{fsys::kAclDefault, &h.aclDefault}}) {
    auto it = xattrs->find(std::string(key));
    if (it == xattrs->end()) continue;
    if (auto converted = fsys::aclToText(it->second)) {
      *text = std::move(*converted);
      xattrs->erase(it);
    }
  }
  h.xattrs = std::move(*xattrs);
  return {};
}

}  // namespace berthstow::backup
