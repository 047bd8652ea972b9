#pragma once
// MessagePack for exchange actions: records as maps in field-table order with
// omit-when-empty fields, every integer and text in its shortest form; and the
// normalising walk that rewrites any str16 shorter than 256 bytes as str8.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fields.hpp"

namespace hl::msgpack {

void writeInt(std::string& out, int64_t v);
void writeStr(std::string& out, std::string_view s);
void writeMapHeader(std::string& out, size_t n);
void writeArrayHeader(std::string& out, size_t n);
inline void writeBool(std::string& out, bool b) { out += static_cast<char>(b ? 0xc3 : 0xc2); }

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    writeBool(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    writeInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writeStr(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(out, *v);
    } else {
      out += static_cast<char>(0xc0);
    }
  } else if constexpr (IsVector<T>::value) {
    writeArrayHeader(out, v.size());
    for (const auto& item : v) write(out, item);
  } else if constexpr (IsRecord<T>) {
    size_t n = 0;
    forEachField<T>([&](const auto& fd) { n += !((fd.flags & kOmitEmpty) && isEmptyValue(v.*(fd.member))); });
    writeMapHeader(out, n);
    forEachField<T>([&](const auto& fd) {
      const auto& m = v.*(fd.member);
      if ((fd.flags & kOmitEmpty) && isEmptyValue(m)) return;
      writeStr(out, fd.key);
      write(out, m);
    });
  } else {
    static_assert(sizeof(T) == 0, "no MessagePack form for this type");
  }
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// Big-endian length of the given width (1, 2 or 4) after the type byte at pos.
uint32_t readLen(std::string_view in, size_t pos, int width);
// Each copies one value starting at pos; the bytes consumed, or 0 when too few remain.
size_t copyVarLen(std::string_view in, size_t pos, int width, std::string& out);
size_t copyExtVarLen(std::string_view in, size_t pos, int width, std::string& out);
size_t copyFixed(std::string_view in, size_t pos, size_t size, std::string& out);
size_t walkMsgpackValue(std::string_view in, size_t pos, std::string& out);
std::string convertStr16ToStr8(std::string_view in);

}  // namespace hl::msgpack
