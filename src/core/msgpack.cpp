/*
 * Writes MessagePack values in their shortest form and normalises encoded input. The walk reads a
 * type byte, copies that value to the output and returns how many input bytes it used, recursing
 * through containers. Zero means the input ended too early, and it travels up to
 * convertStr16ToStr8, which discards the partial output.
 */
#include "core/msgpack.hpp"

namespace hl::msgpack {
namespace {

// Most significant byte first; bits above the requested width are dropped. Negative numbers rely
// on this: -200 in two bytes is ff 38.
void be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// fixMax is exclusive. Below it the count fits in the low bits that fix leaves clear, so a map of
// 3 entries is the single byte 83.
void header(std::string& out, size_t n, uint8_t fix, uint8_t fixMax, uint8_t c16, uint8_t c32) {
  if (n < fixMax) {
    out += static_cast<char>(fix | n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(c16);
    be(out, n, 2);
  } else {
    out += static_cast<char>(c32);
    be(out, n, 4);
  }
}

}  // namespace

// Non-negative values take the unsigned forms, which reach further per byte: 200 is cc c8, where a
// signed form would need two bytes after the type.
void writeInt(std::string& out, int64_t v) {
  if (v >= 0) {
    auto u = static_cast<uint64_t>(v);
    if (u <= 0x7f) {
      out += static_cast<char>(u);
    } else if (u <= 0xff) {
      out += static_cast<char>(0xcc);
      be(out, u, 1);
    } else if (u <= 0xffff) {
      out += static_cast<char>(0xcd);
      be(out, u, 2);
    } else if (u <= 0xffffffff) {
      out += static_cast<char>(0xce);
      be(out, u, 4);
    } else {
      out += static_cast<char>(0xcf);
      be(out, u, 8);
    }
    return;
  }
  // Two's complement makes the low byte of -1 to -32 its own type byte, ff down to e0. From -33 a
  // signed type byte goes in front: d0 df.
  auto u = static_cast<uint64_t>(v);
  if (v >= -32) {
    out += static_cast<char>(u & 0xff);
  } else if (v >= -128) {
    out += static_cast<char>(0xd0);
    be(out, u, 1);
  } else if (v >= -32768) {
    out += static_cast<char>(0xd1);
    be(out, u, 2);
  } else if (v >= INT32_MIN) {
    out += static_cast<char>(0xd2);
    be(out, u, 4);
  } else {
    out += static_cast<char>(0xd3);
    be(out, u, 8);
  }
}

void writeStr(std::string& out, std::string_view s) {
  size_t n = s.size();
  // A text of 31 bytes has the one-byte header bf; one of 32 needs d9 20.
  if (n < 32) {
    out += static_cast<char>(0xa0 | n);
  } else if (n <= 0xff) {
    out += static_cast<char>(0xd9);
    be(out, n, 1);
  } else if (n <= 0xffff) {
    out += static_cast<char>(0xda);
    be(out, n, 2);
  } else {
    out += static_cast<char>(0xdb);
    be(out, n, 4);
  }
  out.append(s);
}

void writeMapHeader(std::string& out, size_t n) { header(out, n, 0x80, 16, 0xde, 0xdf); }
void writeArrayHeader(std::string& out, size_t n) { header(out, n, 0x90, 16, 0xdc, 0xdd); }

// Does no bounds check: the caller must have made sure that 1 + width bytes remain at pos. The
// cast to uint8_t stops a byte above 7f from being sign-extended over the higher bits.
uint32_t readLen(std::string_view in, size_t pos, int width) {
  uint32_t n = 0;
  for (int i = 0; i < width; ++i) n = n << 8 | static_cast<uint8_t>(in[pos + 1 + i]);
  return n;
}

size_t copyFixed(std::string_view in, size_t pos, size_t size, std::string& out) {
  // pos must not be past the end, or the subtraction wraps round. Nothing is appended when the
  // value is cut short.
  if (in.size() - pos < size) return 0;
  out.append(in.substr(pos, size));
  return size;
}

size_t copyVarLen(std::string_view in, size_t pos, int width, std::string& out) {
  // The length bytes must be present before readLen looks at them. For c4 03 the whole value is 1
  // + 1 + 3 = 5 bytes.
  if (in.size() - pos < 1 + static_cast<size_t>(width)) return 0;
  return copyFixed(in, pos, 1 + width + readLen(in, pos, width), out);
}

size_t copyExtVarLen(std::string_view in, size_t pos, int width, std::string& out) {
  if (in.size() - pos < 1 + static_cast<size_t>(width)) return 0;
  // The additional 1 is the extension's own type byte, which the stored length does not count.
  return copyFixed(in, pos, 1 + width + 1 + readLen(in, pos, width), out);
}

namespace {

// Header of n elements (a map's entries count twice), then each element walked.
size_t walkContainer(std::string_view in, size_t pos, size_t headerLen, uint64_t elements, std::string& out) {
  if (in.size() - pos < headerLen) return 0;
  out.append(in.substr(pos, headerLen));
  size_t at = pos + headerLen;
  for (uint64_t i = 0; i < elements; ++i) {
    size_t n = walkMsgpackValue(in, at, out);
    // One truncated element fails the whole container, leaving its header and earlier elements in
    // out for the outermost caller to remove.
    if (n == 0) return 0;
    // Advances by input bytes, not by the growth of out, because a rewritten text comes out
    // shorter than it went in.
    at += n;
  }
  return at - pos;
}

}  // namespace

size_t walkMsgpackValue(std::string_view in, size_t pos, std::string& out) {
  if (pos >= in.size()) return 0;
  auto b = static_cast<uint8_t>(in[pos]);
  if (b <= 0x7f || b >= 0xe0) return copyFixed(in, pos, 1, out);
  // Each map entry is a key and a value, so 82 walks four values.
  if (b <= 0x8f) return walkContainer(in, pos, 1, 2u * (b & 0x0f), out);
  if (b <= 0x9f) return walkContainer(in, pos, 1, b & 0x0f, out);
  if (b <= 0xbf) return copyFixed(in, pos, 1 + (b & 0x1f), out);
  switch (b) {
    case 0xc0: case 0xc1: case 0xc2: case 0xc3: return copyFixed(in, pos, 1, out);
    case 0xc4: return copyVarLen(in, pos, 1, out);
    case 0xc5: return copyVarLen(in, pos, 2, out);
    case 0xc6: return copyVarLen(in, pos, 4, out);
    case 0xc7: return copyExtVarLen(in, pos, 1, out);
    case 0xc8: return copyExtVarLen(in, pos, 2, out);
    case 0xc9: return copyExtVarLen(in, pos, 4, out);
    case 0xca: return copyFixed(in, pos, 5, out);
    case 0xcb: return copyFixed(in, pos, 9, out);
    case 0xcc: return copyFixed(in, pos, 2, out);
    case 0xcd: return copyFixed(in, pos, 3, out);
    case 0xce: return copyFixed(in, pos, 5, out);
    case 0xcf: return copyFixed(in, pos, 9, out);
    case 0xd0: return copyFixed(in, pos, 2, out);
    case 0xd1: return copyFixed(in, pos, 3, out);
    case 0xd2: return copyFixed(in, pos, 5, out);
    case 0xd3: return copyFixed(in, pos, 9, out);
    // The fixed extensions hold a type byte, the extension's type and 1, 2, 4, 8 or 16 bytes of
    // data, hence sizes 3 to 18.
    case 0xd4: return copyFixed(in, pos, 3, out);
    case 0xd5: return copyFixed(in, pos, 4, out);
    case 0xd6: return copyFixed(in, pos, 6, out);
    case 0xd7: return copyFixed(in, pos, 10, out);
    case 0xd8: return copyFixed(in, pos, 18, out);
    case 0xd9: return copyVarLen(in, pos, 1, out);
    case 0xda: {
      if (in.size() - pos < 3) return 0;
      uint32_t n = readLen(in, pos, 2);
      // Longer texts really need the two-byte length and stay as they are; shorter ones lose a
      // byte, da 00 05 becoming d9 05.
      if (n >= 256) return copyVarLen(in, pos, 2, out);
      if (in.size() - pos < 3 + n) return 0;
      out += static_cast<char>(0xd9);
      out += static_cast<char>(n);
      out.append(in.substr(pos + 3, n));
      // Counts the input's three header bytes, although only two were written.
      return 3 + n;
    }
    case 0xdb: return copyVarLen(in, pos, 4, out);
    case 0xdc: return in.size() - pos < 3 ? 0 : walkContainer(in, pos, 3, readLen(in, pos, 2), out);
    case 0xdd: return in.size() - pos < 5 ? 0 : walkContainer(in, pos, 5, readLen(in, pos, 4), out);
    case 0xde: return in.size() - pos < 3 ? 0 : walkContainer(in, pos, 3, 2ull * readLen(in, pos, 2), out);
    // Doubled in 64 bits, since twice a 32-bit count may not fit in 32.
    case 0xdf: return in.size() - pos < 5 ? 0 : walkContainer(in, pos, 5, 2ull * readLen(in, pos, 4), out);
    default: return 0;
  }
}

std::string convertStr16ToStr8(std::string_view in) {
  std::string out;
  // Rewriting only ever shortens, so the input's size is enough.
  out.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    // Remembers where this value's output begins, so a failure deep inside a container also undoes
    // the texts already rewritten there.
    size_t mark = out.size();
    size_t n = walkMsgpackValue(in, pos, out);
    if (n == 0) {
      // A truncated value: keep what was whole, pass the rest through untouched.
      out.resize(mark);
      out.append(in.substr(pos));
      break;
    }
    pos += n;
  }
  return out;
}

}  // namespace hl::msgpack
