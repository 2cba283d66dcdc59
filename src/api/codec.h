// Decoding the daemon's objects from parsed JSON and encoding them through the
// byte-exact writer.
//
// Decoding rules (shared by the daemon's replies and the backup description):
// a key names a field by its exact name, or failing that by a match that
// ignores ASCII letter case; keys naming no field are ignored; a missing key
// leaves the default; null leaves a list, map or object field as none; a
// command list (Cmd, Entrypoint, Shell) also accepts a single string; a value
// of the wrong JSON type is an error naming the field by its path, such as
// "Config.Tty".
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "api/types.h"
#include "base/result.h"
#include "json/writer.h"

namespace berthstow::api {

using Json = nlohmann::ordered_json;

// Parses one JSON document (a daemon's reply, a backup description) after
// checking its syntax and capping its nesting; never throws.
Result<Json> parseDocument(std::string_view bytes);

// Which of `names` a document key fills: the exact name first, else a name
// equal to the key but for ASCII letter case; -1 when the key fills none.
int matchKey(std::string_view key, std::span<const std::string_view> names);

// The kind of a JSON value as error texts name it: "a string", "an array".
std::string jsonTypeName(const Json& j);

// A text field: a string, or null to leave `out` as it is.
Status decodeText(const Json& j, const std::string& where, std::string& out);

// `where` is the field path used in error texts ("Config", "Mounts[2]").
Result<ContainerConfig> decodeConfig(const Json& j, const std::string& where);
Result<PortMap> decodePortMap(const Json& j, const std::string& where);
Result<std::vector<MountPoint>> decodeMounts(const Json& j, const std::string& where);

// The same value as the writer's tree; numbers keep the lexemes the parser
// gives them, which for integers are the daemon's own.
json::Value toValue(const Json& j);

Result<ContainerJSON> decodeContainerJSON(const Json& j);
Result<std::vector<ContainerSummary>> decodeContainerList(const Json& j);
Result<std::vector<ImageSummary>> decodeImageList(const Json& j);
Result<ContainerCreateResponse> decodeCreateResponse(const Json& j);

// Writers: each writes one value (object, or null where the type allows it)
// in the key order and with the omission rules of the backup description.
void writeConfig(json::Writer& w, const ContainerConfig& c);
// The members of the configuration object without the enclosing braces, for
// the creation request's body, which adds HostConfig and NetworkingConfig.
void writeConfigMembers(json::Writer& w, const ContainerConfig& c);
void writePortMap(json::Writer& w, const std::optional<PortMap>& m);
// The port map as the tree the writer lays out like writePortMap.
json::Value portMapValue(const std::optional<PortMap>& m);
void writeMounts(json::Writer& w, const std::optional<std::vector<MountPoint>>& m);

}  // namespace berthstow::api
