// Encoder: one pass writes the node through a raw cursor into a working
// buffer kept by the thread, checking for room once per attribute, content
// item and raw text rather than per byte; the result is then one copy of
// exactly the bytes written. The working buffer grows (rarely) when a check
// finds too little room, and outlives the encoding, so an encoding usually
// allocates only its result and never sizes the tree beforehand.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "binary/codec.h"
#include "binary/encoder_buffer.h"
#include "binary/errors.h"
#include "binary/token.h"
#include "binary/token_index.h"
#include "util/format.h"

namespace binary {
namespace {

using namespace token;  // NOLINT: wire markers

// Keeps a rarely taken path out of its inlined callers.
#if defined(_MSC_VER)
#define NOINLINE __declspec(noinline)
#define ALWAYS_INLINE __forceinline
#else
#define NOINLINE [[gnu::noinline]]
#define ALWAYS_INLINE [[gnu::always_inline]] inline
#endif

constexpr size_t kMaxPackedLength = 127;

// Packing table: the 4-bit code of each character, with kNotNibble set for
// characters outside the nibble alphabet ("0"-"9", "-", ".") and kNotHex
// for characters outside the hex alphabet ("0"-"9", "A"-"F"). The two
// alphabets share the digits' codes, so one pass packs and classifies.
constexpr uint8_t kNotNibble = 0x10;
constexpr uint8_t kNotHex = 0x20;

struct PackTable {
  uint8_t code[256] = {};
};

constexpr PackTable MakePackTable() {
  PackTable t;
  for (int c = 0; c < 256; ++c) t.code[c] = kNotNibble | kNotHex;
  for (int c = '0'; c <= '9'; ++c) t.code[c] = static_cast<uint8_t>(c - '0');
  t.code[static_cast<uint8_t>('-')] = 10 | kNotHex;
  t.code[static_cast<uint8_t>('.')] = 11 | kNotHex;
  for (int c = 'A'; c <= 'F'; ++c) t.code[c] = static_cast<uint8_t>((c - 'A' + 10) | kNotNibble);
  return t;
}
constexpr PackTable kPack = MakePackTable();

// Room. Every write of a bounded size (markers, tokens, packed texts,
// numbers, list headers) is covered by one check of kSlack bytes made before
// a stretch of such writes: at the start of a node (its header, one byte for
// a list16 header and its tag), before each attribute (its name and value)
// and before the content item. Writes of unbounded size (raw texts and
// bytes) check for their own size plus kSlack, so the bounded writes that
// follow them in the same stretch stay covered.
constexpr size_t kMaxLengthHeader = 5;
constexpr size_t kMaxPackedSize = 2 + (kMaxPackedLength + 1) / 2;  // also a token's, 1 or 2
// A JID: marker, agent and device or device and integrator, user and server.
constexpr size_t kMaxBoundedItem = 1 + 4 + 2 * kMaxPackedSize;
constexpr size_t kMaxBoundedAttribute = kMaxPackedSize + kMaxBoundedItem;
constexpr size_t kMaxBoundedNodeStart = 3 + kMaxPackedSize;
constexpr size_t kSlack = 256;
static_assert(kSlack >= kMaxBoundedAttribute + 1 && kSlack >= kMaxBoundedNodeStart &&
              kSlack >= kMaxBoundedItem);

// The thread's working buffer. Plain pointers with trivial destruction, so
// reading them costs no initialisation check; the storage they point into is
// owned by t_owner, which is only touched when the buffer changes.
struct Buffer {
  uint8_t* data = nullptr;
  uint8_t* end = nullptr;  // data + capacity
};
constinit thread_local Buffer t_buffer;

// The size of a newly allocated buffer, and the largest one kept after an
// encoding (a larger one, grown for a big payload, is freed).
constexpr size_t kInitialCapacity = 16 * 1024;
constexpr size_t kMaxKeptCapacity = 1024 * 1024;
constinit thread_local size_t t_initial_capacity = kInitialCapacity;

struct BufferOwner {
  std::unique_ptr<uint8_t[]> storage;
  BufferOwner() = default;
  BufferOwner(const BufferOwner&) = delete;
  BufferOwner& operator=(const BufferOwner&) = delete;
  ~BufferOwner() { t_buffer = {}; }
};
thread_local BufferOwner t_owner;

void ReleaseBuffer() {
  t_owner.storage.reset();
  t_buffer = {};
}

// Moves what was written before `p` into a buffer with at least `need`
// bytes free after it and returns the cursor in the new buffer.
NOINLINE uint8_t* Grow(uint8_t* p, size_t need) {
  const size_t used = static_cast<size_t>(p - t_buffer.data);
  const size_t capacity = static_cast<size_t>(t_buffer.end - t_buffer.data);
  const size_t size = std::max({2 * capacity, used + need, t_initial_capacity});
  auto storage = std::make_unique_for_overwrite<uint8_t[]>(size);
  if (used != 0) std::memcpy(storage.get(), t_buffer.data, used);
  t_owner.storage = std::move(storage);
  t_buffer.data = t_owner.storage.get();
  t_buffer.end = t_buffer.data + size;
  return t_buffer.data + used;
}

// The cursor, in a buffer with at least `need` bytes free after it.
inline uint8_t* Room(uint8_t* p, size_t need) {
  if (static_cast<size_t>(t_buffer.end - p) < need) [[unlikely]]
    return Grow(p, need);
  return p;
}

// The first size met during the current encoding that the wire cannot hold
// (a list of 65536 items or more, a byte string of 2^31 - 1 bytes or more).
// The writer that meets it records it and writes a placeholder; the
// encoding runs to its end and is then refused as a whole, so the writers
// carry no error of their own and the hot path no checks.
struct Oversize {
  enum Kind : uint8_t { kNone, kList, kLength };
  Kind kind = kNone;
  size_t n = 0;
};
constinit thread_local Oversize t_oversize;

NOINLINE void TooLarge(Oversize::Kind kind, size_t n) {
  if (t_oversize.kind == Oversize::kNone) t_oversize = {kind, n};
}

// The writers take the cursor and return it advanced. The cursor travels in
// a register: a member would be reloaded after every byte stored, since a
// byte store may alias it.
uint8_t* WriteNode(const Node& n, uint8_t* p);

// Attributes with a null or empty-text value are left out entirely.
inline bool Written(const Value& v) {
  const Value::Storage& s = v.storage();
  if (s.index() == 0) return false;
  if (s.index() == 1) return !std::get<1>(s).empty();
  return true;
}

inline uint8_t* ListStart(size_t n, uint8_t* p) {
  if (n == 0) {
    *p = kListEmpty;
    return p + 1;
  }
  if (n < 256) {
    p[0] = kList8;
    p[1] = static_cast<uint8_t>(n);
    return p + 2;
  }
  if (n < 65536) {
    p[0] = kList16;
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n);
    return p + 3;
  }
  // Two bytes cannot hold the count; writing it truncated would corrupt the
  // stream silently.
  TooLarge(Oversize::kList, n);
  *p = kListEmpty;
  return p + 1;
}

// The longest text or byte string a length header can carry, plus one.
constexpr size_t kLengthLimit = (size_t{1} << 31) - 1;

inline uint8_t* LengthHeader(size_t n, uint8_t* p) {
  if (n < 256) {
    p[0] = kBinary8;
    p[1] = static_cast<uint8_t>(n);
    return p + 2;
  }
  if (n < (size_t{1} << 20)) {
    p[0] = kBinary20;
    p[1] = static_cast<uint8_t>((n >> 16) & 0x0F);
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    return p + 4;
  }
  if (n < kLengthLimit) {
    p[0] = kBinary32;
    p[1] = static_cast<uint8_t>(n >> 24);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 8);
    p[4] = static_cast<uint8_t>(n);
    return p + 5;
  }
  util::Fatal(fmt::format("length is too large: {}", n));
}

#if defined(__SSE2__) || defined(_M_X64)
#define QUELBA_PACK_SSE2 1
// Sixteen characters at a time: each is classified (digit, "A" to "F",
// "-" or ".") and turned into its code, then each pair of codes into one
// byte, in the low eight bytes of the result. Adds the classes seen to
// `seen`: kNotNibble when a character is outside the nibble alphabet,
// kNotHex when one is outside the hex alphabet.
inline __m128i PackBlock(__m128i x, unsigned& seen) {
  const __m128i digit_off = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_off, _mm_set1_epi8(9)), digit_off);
  __m128i code = digit_off;
  // Digits only (phone numbers, times) are the usual case.
  if (_mm_movemask_epi8(digit) != 0xFFFF) {
    const __m128i letter_off = _mm_sub_epi8(x, _mm_set1_epi8('A'));
    const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(letter_off, _mm_set1_epi8(5)), letter_off);
    const __m128i sign =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('-')), _mm_cmpeq_epi8(x, _mm_set1_epi8('.')));
    if (_mm_movemask_epi8(_mm_or_si128(digit, sign)) != 0xFFFF) seen |= kNotNibble;
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) seen |= kNotHex;
    // "-" and "." are 45 and 46, their codes 10 and 11.
    code = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(digit, digit_off),
                     _mm_and_si128(letter, _mm_add_epi8(letter_off, _mm_set1_epi8(10)))),
        _mm_and_si128(sign, _mm_sub_epi8(x, _mm_set1_epi8(35))));
  }
  // Lane k of 16 bits holds codes 2k (low byte) and 2k + 1 (high byte).
  const __m128i pairs = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(code, 4), _mm_set1_epi16(0xF0)),
                                     _mm_srli_epi16(code, 8));
  return _mm_packus_epi16(pairs, pairs);
}
#endif

// Writes the packed form of a text when all its characters are of one
// packable alphabet (the nibble form first) and returns the advanced cursor;
// otherwise returns null, having written nothing the cursor covers.
ALWAYS_INLINE uint8_t* TryPack(std::string_view s, uint8_t* p) {
  const size_t n = s.size();
  if (n > kMaxPackedLength) return nullptr;
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  constexpr unsigned kAll = (kNotNibble | kNotHex);
  const size_t pairs = n / 2;
  uint8_t* out = p + 2;
  unsigned seen = 0;
  size_t i = 0;  // pairs written
#ifdef QUELBA_PACK_SSE2
  // A text of 8 to 16 pairs is read as its first and last sixteen
  // characters, one of 4 to 7 pairs as its first and last eight (the two
  // overlap, and the second only writes some bytes again); a longer one in
  // whole blocks, the last one ending at the last pair.
  if (pairs >= 8 && pairs <= 16) {
    const size_t last = 2 * pairs - 16;
    const __m128i a = PackBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), seen);
    const __m128i b = PackBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + last)), seen);
    if (seen == kAll) return nullptr;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + last / 2), b);
    i = pairs;
  } else if (pairs > 16) {
    for (size_t at = 0;; at += 16) {
      if (at + 16 > 2 * pairs) at = 2 * pairs - 16;
      const __m128i packed =
          PackBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)), seen);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at / 2), packed);
      if (seen == kAll) return nullptr;
      if (at + 16 == 2 * pairs) break;
    }
    i = pairs;
  } else if (pairs >= 4) {
    const size_t last = 2 * pairs - 8;
    const __m128i x =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + last)));
    const __m128i packed = PackBlock(x, seen);
    if (seen == kAll) return nullptr;
    const uint32_t first = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
    const uint32_t second = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4)));
    std::memcpy(out, &first, 4);
    std::memcpy(out + last / 2, &second, 4);
    i = pairs;
  }
#endif
  for (; i < pairs; ++i) {
    const uint8_t hi = kPack.code[in[2 * i]], lo = kPack.code[in[2 * i + 1]];
    seen |= hi | lo;
    if ((seen & (kNotNibble | kNotHex)) == (kNotNibble | kNotHex)) return nullptr;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  if (n & 1) {
    const uint8_t hi = kPack.code[in[n - 1]];
    seen |= hi;
    out[pairs] = static_cast<uint8_t>((hi << 4) | 0x0F);
  }
  uint8_t marker;
  if ((seen & kNotNibble) == 0) {
    marker = kNibble8;
  } else if ((seen & kNotHex) == 0) {
    marker = kHex8;
  } else {
    return nullptr;
  }
  const size_t bytes = (n + 1) / 2;
  p[0] = marker;
  p[1] = static_cast<uint8_t>(bytes | ((n & 1) ? 0x80 : 0));
  return p + 2 + bytes;
}

// Copies n bytes, sizeof(T) <= n <= 2 * sizeof(T), as the first and the
// last sizeof(T), which overlap.
template <class T>
inline void CopyHeadAndTail(const uint8_t* in, size_t n, uint8_t* p) {
  T head, tail;
  std::memcpy(&head, in, sizeof(T));
  std::memcpy(&tail, in + n - sizeof(T), sizeof(T));
  std::memcpy(p, &head, sizeof(T));
  std::memcpy(p + n - sizeof(T), &tail, sizeof(T));
}

// A length header and the bytes, after making room for them. Short texts
// (names, words) are copied without the call: the first and last eight or
// four bytes, which overlap.
NOINLINE uint8_t* RawBlock(const void* data, size_t n, uint8_t* p) {
  // Refused before the buffer grows for it.
  if (n >= kLengthLimit) [[unlikely]] {
    TooLarge(Oversize::kLength, n);
    return p;
  }
  p = LengthHeader(n, Room(p, kMaxLengthHeader + n + kSlack));
  const auto* in = static_cast<const uint8_t*>(data);
  if (n > 16) {
    std::memcpy(p, in, n);
  } else if (n >= 8) {
    CopyHeadAndTail<uint64_t>(in, n, p);
  } else if (n >= 4) {
    CopyHeadAndTail<uint32_t>(in, n, p);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = in[i];
  }
  return p + n;
}

inline uint8_t* RawString(std::string_view s, uint8_t* p) {
  return RawBlock(s.data(), s.size(), p);
}

// A text that is not a token: packed, else raw. Inlined where texts built
// at run time are the usual case (attribute values, the users of addresses);
// called out of line from everywhere else.
ALWAYS_INLINE uint8_t* PackOrRaw(std::string_view s, uint8_t* p) {
  if (uint8_t* end = TryPack(s, p)) return end;
  return RawString(s, p);
}

// Packing calls nothing, so this needs no saved registers on its way.
NOINLINE uint8_t* NonToken(std::string_view s, uint8_t* p) { return PackOrRaw(s, p); }

inline uint8_t* Token(TokenRef ref, std::string_view s, uint8_t* p) {
  if (ref.kind == TokenRef::kSingle) {
    *p = ref.index;
    return p + 1;
  }
  if (ref.kind == TokenRef::kDouble) {
    p[0] = static_cast<uint8_t>(kDictionary0 + ref.dictionary);
    p[1] = ref.index;
    return p + 2;
  }
  return NonToken(s, p);
}

// As Token, with the packing inlined: for texts built at run time, which
// are seldom tokens.
ALWAYS_INLINE uint8_t* TokenOrPacked(TokenRef ref, std::string_view s, uint8_t* p) {
  return ref.kind != TokenRef::kNone ? Token(ref, s, p) : PackOrRaw(s, p);
}

// Tokens, the common case, are written inline; other texts take the
// out-of-line path so the callers stay small.
inline uint8_t* String(std::string_view s, uint8_t* p) { return Token(index::Find(s), s, p); }

// Tags and attribute names mostly know their token already.
inline uint8_t* WriteName(const Name& name, uint8_t* p) {
  if (name.resolved()) return Token(name.token(), name.view(), p);
  return String(name.view(), p);
}

// A text value, using its token hint when it has one.
inline uint8_t* Text(const std::string& text, Value::TokenHint hint, uint8_t* p) {
  if (hint.known) return Token(hint.ref, text, p);
  return String(text, p);
}

inline uint8_t* Uint16(uint16_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

// The servers addresses usually carry are tokens, resolved while compiling;
// comparing with them is cheaper than a lookup.
constexpr TokenRef kDefaultUserServerToken = index::FindConstant(types::kDefaultUserServer);
constexpr TokenRef kGroupServerToken = index::FindConstant(types::kGroupServer);
constexpr TokenRef kMessengerServerToken = index::FindConstant(types::kMessengerServer);
constexpr TokenRef kInteropServerToken = index::FindConstant(types::kInteropServer);

inline uint8_t* Server(std::string_view server, uint8_t* p) {
  if (server == types::kDefaultUserServer) return Token(kDefaultUserServerToken, server, p);
  if (server == types::kGroupServer) return Token(kGroupServerToken, server, p);
  return String(server, p);
}

// A user part: phone numbers and other ids, almost never tokens, packed
// without a call.
inline uint8_t* User(std::string_view user, uint8_t* p) {
  return TokenOrPacked(index::Find(user), user, p);
}

NOINLINE uint8_t* WriteJID(const types::JID& jid, uint8_t* p) {
  const std::string_view server = jid.Server;
  // The agent byte is the address's actual agent: 0 on the default user
  // server, 1 for "lid", the raw agent for "hosted".
  int agent = -1;
  if (server == types::kDefaultUserServer) {
    if (jid.Device != 0) agent = 0;
  } else if (server == types::kHiddenUserServer) {
    agent = 1;
  } else if (server == types::kHostedServer) {
    agent = jid.RawAgent;
  }
  if (agent >= 0) {
    p[0] = kADJID;
    p[1] = static_cast<uint8_t>(agent);
    p[2] = static_cast<uint8_t>(jid.Device);
    return User(jid.User, p + 3);
  }
  if (server == types::kMessengerServer) {
    *p = kFBJID;
    p = String(jid.User, p + 1);
    p = Uint16(jid.Device, p);
    return Token(kMessengerServerToken, server, p);
  }
  if (server == types::kInteropServer) {
    *p = kInteropJID;
    p = String(jid.User, p + 1);
    p = Uint16(jid.Device, p);
    p = Uint16(jid.Integrator, p);
    return Token(kInteropServerToken, server, p);
  }
  *p++ = kJIDPair;
  if (jid.User.empty()) {
    *p++ = kListEmpty;
  } else {
    p = User(jid.User, p);
  }
  return Server(server, p);
}

template <class T>
NOINLINE uint8_t* Decimal(T v, uint8_t* p) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  return String(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), p);
}

constexpr TokenRef kTrueToken = index::FindConstant("true");
constexpr TokenRef kFalseToken = index::FindConstant("false");

NOINLINE uint8_t* TextItem(const Value& v, uint8_t* p) {
  return Text(*v.AsString(), v.token_hint(), p);
}

NOINLINE uint8_t* Children(const Nodes& nodes, uint8_t* p) {
  p = ListStart(nodes.size(), p);
  for (const Node& child : nodes) p = WriteNode(child, p);
  return p;
}

// Every kind but null is written out of line, so this dispatch stays small.
uint8_t* Item(const Value& v, uint8_t* p) {
  const Value::Storage& s = v.storage();
  switch (s.index()) {
    case 0:
      *p = kListEmpty;
      return p + 1;
    case 1:
      return TextItem(v, p);
    case 2:
      return WriteJID(std::get<2>(s), p);
    case 3:
      return Decimal(std::get<3>(s), p);
    case 4:
      return Decimal(std::get<4>(s), p);
    case 5:
      return Decimal(std::get<5>(s), p);
    case 6:
      return Decimal(std::get<6>(s), p);
    case 7:
      return std::get<7>(s) ? Token(kTrueToken, "true", p) : Token(kFalseToken, "false", p);
    case 8: {
      const Bytes& b = std::get<8>(s);
      return RawBlock(b.data(), b.size(), p);
    }
    default:  // 9: nodes
      return Children(std::get<9>(s), p);
  }
}

uint8_t* WriteNode(const Node& n, uint8_t* p) {
  p = Room(p, kSlack);
  if (n.Tag.size() == 1 && n.Tag[0] == '0') {
    p[0] = kList8;
    p[1] = kListEmpty;
    return p + 2;
  }
  // The list size is known once the attributes are written: leave room for
  // a list8 header and patch it before the content (the rare list16 moves
  // the tag and attributes up). The buffer may move meanwhile, so the
  // header is kept as an offset.
  const size_t header_at = static_cast<size_t>(p - t_buffer.data);
  p = WriteName(n.Tag, p + 2);
  size_t attrs = 0;
  for (const auto& [name, value] : n.Attrs) {
    if (!Written(value)) continue;
    ++attrs;
    p = Room(p, kSlack);
    p = WriteName(name, p);
    // Text values, the usual kind, without the call.
    if (const std::string* text = value.AsString()) {
      // Texts built at run time (ids, times, names) are packed here without
      // the call.
      const Value::TokenHint hint = value.token_hint();
      p = TokenOrPacked(hint.known ? hint.ref : index::Find(*text), *text, p);
    } else if (const types::JID* jid = value.AsJID()) {
      p = WriteJID(*jid, p);
    } else {
      p = Item(value, p);
    }
  }
  const bool has_content = !n.Content.IsNull();
  const size_t size = 1 + 2 * attrs + (has_content ? 1 : 0);
  uint8_t* const header = t_buffer.data + header_at;
  if (size < 256) {
    header[0] = kList8;
    header[1] = static_cast<uint8_t>(size);
  } else if (size < 65536) {
    // The room checked before the last attribute covers the byte gained.
    std::memmove(header + 3, header + 2, static_cast<size_t>(p - (header + 2)));
    header[0] = kList16;
    header[1] = static_cast<uint8_t>(size >> 8);
    header[2] = static_cast<uint8_t>(size);
    ++p;
  } else {
    TooLarge(Oversize::kList, size);
  }
  if (!has_content) return p;
  p = Room(p, kSlack);
  // Children and bytes, the usual content, without the dispatch.
  const Value::Storage& content = n.Content.storage();
  if (content.index() == 9) {
    const Nodes& children = std::get<9>(content);
    p = ListStart(children.size(), p);
    for (const Node& child : children) p = WriteNode(child, p);
    return p;
  }
  if (content.index() == 8) {
    const Bytes& b = std::get<8>(content);
    return RawBlock(b.data(), b.size(), p);
  }
  return Item(n.Content, p);
}

// Every kind a Value can hold has its wire form above; a new kind changes
// the variant and must be given one before this compiles.
static_assert(std::variant_size_v<Value::Storage> == 10);
static_assert(std::is_same_v<std::variant_alternative_t<1, Value::Storage>, std::string>);
static_assert(std::is_same_v<std::variant_alternative_t<2, Value::Storage>, types::JID>);
static_assert(std::is_same_v<std::variant_alternative_t<3, Value::Storage>, int32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<4, Value::Storage>, int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<5, Value::Storage>, uint32_t>);
static_assert(std::is_same_v<std::variant_alternative_t<6, Value::Storage>, uint64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<7, Value::Storage>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<8, Value::Storage>, Bytes>);
static_assert(std::is_same_v<std::variant_alternative_t<9, Value::Storage>, Nodes>);

// Writes the node into the thread's buffer after `prefix` bytes and returns
// the end of what was written; the buffer starts at t_buffer.data.
uint8_t* Write(const Node& node, size_t prefix) {
  uint8_t* p = Room(t_buffer.data, prefix + kSlack);
  return WriteNode(node, p + prefix);
}

// A buffer grown for a big payload is not kept for the next encoding.
void Done() {
  if (static_cast<size_t>(t_buffer.end - t_buffer.data) > kMaxKeptCapacity) ReleaseBuffer();
}

// The error for the size the last encoding could not hold, clearing it.
NOINLINE util::Error TakeOversize() {
  const Oversize o = std::exchange(t_oversize, Oversize{});
  const util::Error& err = o.kind == Oversize::kList ? ErrListTooLarge() : ErrLengthTooLarge();
  return util::WithCauses(fmt::format("{}: {}", err, o.n), {err});
}

[[noreturn]] NOINLINE void StopOversize() {
  Done();
  util::Fatal(TakeOversize().Message());
}

}  // namespace

void EncodeNode(const Node& node, std::vector<uint8_t>& out) {
  const uint8_t* end = Write(node, 0);
  if (t_oversize.kind != Oversize::kNone) [[unlikely]]
    StopOversize();
  const uint8_t* const start = t_buffer.data;
  out.insert(out.end(), start, end);
  Done();
}

std::vector<uint8_t> Marshal(const Node& node) {
  const uint8_t* end = Write(node, 1);
  if (t_oversize.kind != Oversize::kNone) [[unlikely]]
    StopOversize();
  t_buffer.data[0] = 0;  // flags: not compressed
  const uint8_t* const start = t_buffer.data;
  std::vector<uint8_t> out(start, end);
  Done();
  return out;
}

util::Result<std::vector<uint8_t>> TryMarshal(const Node& node) {
  const uint8_t* end = Write(node, 1);
  if (t_oversize.kind != Oversize::kNone) [[unlikely]] {
    Done();
    return TakeOversize();
  }
  t_buffer.data[0] = 0;  // flags: not compressed
  const uint8_t* const start = t_buffer.data;
  std::vector<uint8_t> out(start, end);
  Done();
  return out;
}

namespace internal {

void ResetEncoderBuffer(size_t initial_capacity) {
  ReleaseBuffer();
  t_initial_capacity = initial_capacity == 0 ? kInitialCapacity : initial_capacity;
}

}  // namespace internal

}  // namespace binary
