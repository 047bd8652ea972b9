#pragma once
// References in configuration values: ${NAME}, ${NAME:-fallback}, ${file:path} and $$.
// Expansion works on the parsed tree, so a plain value is typed by its expanded text
// (a reference can supply a number or a boolean) while a quoted value stays text.

#include <istream>
#include <string>
#include <string_view>

#include "config/yaml.hpp"
#include "core/error.hpp"

namespace hl::config {

bool HasReference(std::string_view s);
// secretKey names the key of a secret value: its failure texts then name the key
// instead of quoting any part of the value.
Result<std::string> Expand(std::string_view s, std::string_view secretKey = {});
Result<std::string> resolve(std::string_view ref);
Result<void> expandNode(YamlNode& node, std::string_view secretKey = {});

template <class T>
Result<void> Decode(std::string_view text, T& out) {
  auto doc = parseFirstDocument(text);
  if (!doc) return std::unexpected(doc.error());
  if (auto r = expandNode(**doc); !r) return r;
  return decodeYaml(**doc, out, "");
}

// Reads the stream to its end, then decodes as Decode. The read error is returned as is.
Result<std::string> readAll(std::istream& in, std::string_view name);

template <class T>
Result<void> DecodeReader(std::istream& in, std::string_view name, T& out) {
  auto text = readAll(in, name);
  if (!text) return std::unexpected(text.error());
  return Decode(*text, out);
}

}  // namespace hl::config
