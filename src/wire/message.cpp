#include "wire/message.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <limits>

#include "base/strings.h"

namespace webgate::wire {

namespace {

// ---- encoding ----

std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// An enum is a varint of its 32-bit value; a negative value is sign-extended to ten bytes,
// as every proto2 implementation writes it.
std::uint64_t enumBits(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

std::size_t delimitedSize(std::size_t length) {
  return 1 + varintSize(length) + length;
}

void putDelimited(std::string& out, char key, std::string_view bytes) {
  out.push_back(key);
  putVarint(out, bytes.size());
  out.append(bytes);
}

void putEnum(std::string& out, char key, std::int32_t v) {
  out.push_back(key);
  putVarint(out, enumBits(v));
}

// ---- decoding ----

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

base::Error errUnexpectedEOF() {
  return base::Error("unexpected EOF");
}
base::Error errIntOverflow() {
  return base::Error("proto: integer overflow");
}
base::Error errInvalidLength() {
  return base::Error("proto: negative length found during unmarshaling");
}
base::Error errRequiredNotSet(std::string_view field) {
  return base::Error(fmt::format("proto: required field {} not set", base::quoted(field)));
}

// A position in the buffer being decoded. Positions are signed 64-bit like the lengths read
// from the wire, so that a huge declared length is recognised as negative or as an end that
// overflows, rather than wrapping around.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= size(); }
  std::int64_t pos() const { return pos_; }
  std::int64_t size() const { return static_cast<std::int64_t>(data_.size()); }
  void seek(std::int64_t pos) { pos_ = pos; }

  // A varint of at most ten bytes; bits beyond the 64th are dropped.
  base::Result<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64)
        return std::unexpected(errIntOverflow());
      if (pos_ >= size())
        return std::unexpected(errUnexpectedEOF());
      const auto b = static_cast<unsigned char>(data_[static_cast<std::size_t>(pos_++)]);
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (b < 0x80)
        return value;
    }
  }

  // The bytes of a length-delimited field.
  base::Result<std::string_view> delimited() {
    auto length = varint();
    if (!length)
      return std::unexpected(length.error());
    const auto n = static_cast<std::int64_t>(*length);
    if (n < 0 || n > kMaxInt - pos_)
      return std::unexpected(errInvalidLength());
    if (pos_ + n > size())
      return std::unexpected(errUnexpectedEOF());
    const std::string_view bytes =
        data_.substr(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return bytes;
  }

  std::string_view rest() const { return data_.substr(static_cast<std::size_t>(pos_)); }

 private:
  std::string_view data_;
  std::int64_t pos_ = 0;
};

// The length of the unknown field at the start of `data`, groups included. The length may
// point past the end; the caller checks it.
base::Result<std::int64_t> skipField(std::string_view data) {
  Reader r(data);
  int depth = 0;
  while (!r.done()) {
    auto key = r.varint();
    if (!key)
      return std::unexpected(key.error());
    const int wireType = static_cast<int>(*key & 0x7);
    std::int64_t advance = 0;
    switch (wireType) {
      case 0: {
        auto v = r.varint();
        if (!v)
          return std::unexpected(v.error());
        break;
      }
      case 1:
        advance = 8;
        break;
      case 2: {
        auto length = r.varint();
        if (!length)
          return std::unexpected(length.error());
        advance = static_cast<std::int64_t>(*length);
        if (advance < 0)
          return std::unexpected(errInvalidLength());
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0)
          return std::unexpected(base::Error("proto: unexpected end of group"));
        --depth;
        break;
      case 5:
        advance = 4;
        break;
      default:
        return std::unexpected(base::Error(fmt::format("proto: illegal wireType {}", wireType)));
    }
    if (advance > kMaxInt - r.pos())
      return std::unexpected(errInvalidLength());
    r.seek(r.pos() + advance);
    if (depth == 0)
      return r.pos();
  }
  return std::unexpected(errUnexpectedEOF());
}

// One field key as the decoder sees it.
struct Key {
  std::int32_t field;
  int wireType;
};

// Reads the next key; checks what every message rejects alike.
base::Result<Key> readKey(Reader& r, std::string_view message) {
  auto wire = r.varint();
  if (!wire)
    return std::unexpected(wire.error());
  // The field number is the key shifted right and truncated to 32 bits, signed.
  const Key key{static_cast<std::int32_t>(static_cast<std::uint32_t>(*wire >> 3)),
                static_cast<int>(*wire & 0x7)};
  if (key.wireType == 4) {
    return std::unexpected(
        base::Error(fmt::format("proto: {}: wiretype end group for non-group", message)));
  }
  if (key.field <= 0) {
    return std::unexpected(base::Error(
        fmt::format("proto: {}: illegal tag {} (wire type {})", message, key.field, *wire)));
  }
  return key;
}

base::Error errWrongWireType(int wireType, std::string_view member) {
  return base::Error(fmt::format("proto: wrong wireType = {} for field {}", wireType, member));
}

// Into a std::string (a copy) or a std::string_view (a view of the input).
template <typename S>
base::Status readString(Reader& r, const Key& key, std::string_view member, S& out) {
  if (key.wireType != 2)
    return std::unexpected(errWrongWireType(key.wireType, member));
  auto bytes = r.delimited();
  if (!bytes)
    return std::unexpected(bytes.error());
  out = *bytes;
  return {};
}

// Stores the low 32 bits of the varint, without range checking.
template <typename E>
base::Status readEnum(Reader& r, const Key& key, std::string_view member, E& out) {
  if (key.wireType != 0)
    return std::unexpected(errWrongWireType(key.wireType, member));
  auto v = r.varint();
  if (!v)
    return std::unexpected(v.error());
  out = static_cast<E>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
  return {};
}

// The bytes of a submessage field; the caller makes the record to decode them into only
// once they are known to be there.
base::Result<std::string_view> readSubmessage(Reader& r, const Key& key, std::string_view member) {
  if (key.wireType != 2)
    return std::unexpected(errWrongWireType(key.wireType, member));
  return r.delimited();
}

template <typename H>
base::Status mergeHeader(H& header, std::string_view data);

// Appends a header (Header or HeaderView) decoded from the next submessage field.
template <typename H>
base::Status readHeader(Reader& r, const Key& key, std::vector<H>& headers) {
  auto bytes = readSubmessage(r, key, "Header");
  if (!bytes)
    return std::unexpected(bytes.error());
  return mergeHeader(headers.emplace_back(), *bytes);
}

// Skips the unknown field whose key starts at `keyStart`; unknown fields are dropped.
base::Status skipUnknown(Reader& r, std::int64_t keyStart) {
  r.seek(keyStart);
  auto length = skipField(r.rest());
  if (!length)
    return std::unexpected(length.error());
  if (*length < 0 || *length > kMaxInt - keyStart)
    return std::unexpected(errInvalidLength());
  if (keyStart + *length > r.size())
    return std::unexpected(errUnexpectedEOF());
  r.seek(keyStart + *length);
  return {};
}

// Decodes every field of `data`: `field` handles a known field number (returning false for
// an unknown one), required fields are checked afterwards in the listed order.
template <std::size_t N, typename FieldFn>
base::Status decodeMessage(std::string_view data, std::string_view message,
                           const std::array<std::string_view, N>& required, FieldFn&& field) {
  Reader r(data);
  std::array<bool, N> seen{};
  while (!r.done()) {
    const std::int64_t keyStart = r.pos();
    auto key = readKey(r, message);
    if (!key)
      return std::unexpected(key.error());
    auto handled = field(r, *key, seen);
    if (!handled)
      return std::unexpected(handled.error());
    if (!*handled) {
      if (auto skipped = skipUnknown(r, keyStart); !skipped)
        return skipped;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i])
      return std::unexpected(errRequiredNotSet(required[i]));
  }
  return {};
}

// Runs one field reader and marks its required slot (if any) as present.
template <std::size_t N>
base::Result<bool> mark(base::Status status, std::array<bool, N>& seen, int slot) {
  if (!status)
    return std::unexpected(status.error());
  // Every caller passes a slot below N; the bound is for GCC, which, once a message's decoder
  // is inlined into another's, sees a slot of the outer message against the inner one's
  // array and refuses the build (-Warray-bounds).
  if (slot >= 0 && static_cast<std::size_t>(slot) < N)
    seen[static_cast<std::size_t>(slot)] = true;
  return true;
}

constexpr std::array<std::string_view, 1> kHeaderRequired{"name"};
constexpr std::array<std::string_view, 6> kRequestRequired{"ip",  "ua",      "url",
                                                           "uid", "captcha", "host"};
constexpr std::array<std::string_view, 2> kSplashRedirectRequired{"location", "cookie"};
constexpr std::array<std::string_view, 2> kResponseRequired{"ip", "status"};

// The fields of a Header or a HeaderView, decoded into it as it is (without emptying it).
template <typename H>
base::Status mergeHeader(H& header, std::string_view data) {
  return decodeMessage(data, "Header", kHeaderRequired,
                       [&header](Reader& r, const Key& key, auto& seen) -> base::Result<bool> {
                         switch (key.field) {
                           case 1:
                             return mark(readString(r, key, "Name", header.Name), seen, 0);
                           case 2:
                             return mark(readString(r, key, "Value", header.Value), seen, -1);
                           default:
                             return false;
                         }
                       });
}

// The fields of a Request or a RequestView, decoded into it as it is.
template <typename R>
base::Status mergeRequest(R& q, std::string_view data) {
  return decodeMessage(data, "Request", kRequestRequired,
                       [&q](Reader& r, const Key& key, auto& seen) -> base::Result<bool> {
                         switch (key.field) {
                           case 1:
                             return mark(readString(r, key, "Ip", q.Ip), seen, 0);
                           case 2:
                             return mark(readString(r, key, "Ua", q.Ua), seen, 1);
                           case 3:
                             return mark(readString(r, key, "Url", q.Url), seen, 2);
                           case 4:
                             return mark(readString(r, key, "Uid", q.Uid), seen, 3);
                           case 5:
                             return mark(readHeader(r, key, q.Header), seen, -1);
                           case 6:
                             return mark(readString(r, key, "Captcha", q.Captcha), seen, 4);
                           case 7:
                             return mark(readString(r, key, "Host", q.Host), seen, 5);
                           case 8:
                             return mark(readString(r, key, "Locale", q.Locale), seen, -1);
                           default:
                             return false;
                         }
                       });
}

// ---- enums ----

template <typename E>
std::string enumName(const std::map<std::int32_t, std::string>& names, E value) {
  const auto n = static_cast<std::int32_t>(value);
  if (auto it = names.find(n); it != names.end())
    return it->second;
  return std::to_string(n);
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimJsonSpace(std::string_view s) {
  while (!s.empty() && isJsonSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isJsonSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

std::optional<char32_t> hex4(std::string_view s) {
  if (s.size() < 4)
    return std::nullopt;
  char32_t v = 0;
  for (char c : s.substr(0, 4)) {
    const int digit = base::hexDigitValue(c);
    if (digit < 0)
      return std::nullopt;
    v = (v << 4) | static_cast<char32_t>(digit);
  }
  return v;
}

// A JSON string literal (quotes included) decoded; nothing when it is malformed.
std::optional<std::string> jsonString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"')
    return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20)
      return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size())
      return std::nullopt;
    switch (s[i]) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto cp = hex4(s.substr(i + 1));
        if (!cp)
          return std::nullopt;
        i += 4;
        if (*cp >= 0xD800 && *cp < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
          if (auto low = hex4(s.substr(i + 3)); low && *low >= 0xDC00 && *low < 0xE000) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        if (*cp >= 0xD800 && *cp < 0xE000)
          *cp = 0xFFFD;
        base::appendUtf8(out, *cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A JSON number that is a whole 32-bit integer, as a JSON decoder reads one into int32.
std::optional<std::int32_t> jsonInt32(std::string_view s) {
  std::string_view digits = s.starts_with('-') ? s.substr(1) : s;
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

// Go's %#q of the raw bytes: back-quoted when that needs no escapes, else double-quoted.
std::string rawQuoted(std::string_view data) {
  bool plain = true;
  for (unsigned char c : data) {
    if (c == '`' || c == 0x7F || (c < 0x20 && c != '\t') || c >= 0x80)
      plain = false;
  }
  if (plain)
    return "`" + std::string(data) + "`";
  return base::quoted(data);
}

template <typename E>
base::Result<E> enumFromJson(std::string_view data,
                             const std::map<std::string, std::int32_t>& values,
                             std::string_view enumName) {
  const std::string_view value = trimJsonSpace(data);
  if (value.starts_with('"')) {
    auto name = jsonString(value);
    if (!name) {
      return base::fail(
          fmt::format("invalid JSON string {} for enum {}", rawQuoted(data), enumName));
    }
    auto it = values.find(*name);
    if (it == values.end()) {
      return base::fail(
          fmt::format("unrecognized enum {} value {}", enumName, base::quoted(*name)));
    }
    return static_cast<E>(it->second);
  }
  auto number = jsonInt32(value);
  if (!number)
    return base::fail(fmt::format("cannot unmarshal {} into enum {}", rawQuoted(data), enumName));
  return static_cast<E>(*number);
}

}  // namespace

// ---- enums ----

const std::map<std::int32_t, std::string>& Response_Status_name() {
  static const std::map<std::int32_t, std::string> names{{0, "OK"}, {1, "FAIL"}};
  return names;
}

const std::map<std::string, std::int32_t>& Response_Status_value() {
  static const std::map<std::string, std::int32_t> values{{"OK", 0}, {"FAIL", 1}};
  return values;
}

const std::map<std::int32_t, std::string>& Response_Action_name() {
  static const std::map<std::int32_t, std::string> names{{0, "PASS"},
                                                         {1, "SPLASH"},
                                                         {2, "DENY"},
                                                         {3, "SPLASH_PASS"},
                                                         {4, "NOTFOUND"},
                                                         {5, "BADREQ"},
                                                         {6, "CAPTCHA_BADATYPES"},
                                                         {7, "CAPTCHA"},
                                                         {8, "CAPTCHA_PASS"},
                                                         {9, "COUNTRY_BLACK_DENY"}};
  return names;
}

const std::map<std::string, std::int32_t>& Response_Action_value() {
  static const std::map<std::string, std::int32_t> values = [] {
    std::map<std::string, std::int32_t> m;
    for (const auto& [number, name] : Response_Action_name())
      m.emplace(name, number);
    return m;
  }();
  return values;
}

std::string Response_Status_Name(Response_Status value) {
  return enumName(Response_Status_name(), value);
}
std::string Response_Action_Name(Response_Action value) {
  return enumName(Response_Action_name(), value);
}

base::Result<Response_Status> Response_Status_UnmarshalJSON(std::string_view data) {
  return enumFromJson<Response_Status>(data, Response_Status_value(), "Response_Status");
}

base::Result<Response_Action> Response_Action_UnmarshalJSON(std::string_view data) {
  return enumFromJson<Response_Action>(data, Response_Action_value(), "Response_Action");
}

// ---- Header ----

std::size_t Header::Size() const {
  return delimitedSize(Name.size()) + delimitedSize(Value.size());
}

std::string Header::Marshal() const {
  std::string out;
  out.reserve(Size());
  putDelimited(out, 0x0A, Name);
  putDelimited(out, 0x12, Value);
  return out;
}

base::Status Header::Unmarshal(std::string_view data) {
  Reset();
  return MergeFrom(data);
}

base::Status Header::MergeFrom(std::string_view data) {
  return mergeHeader(*this, data);
}

// ---- Request ----

std::size_t Request::Size() const {
  std::size_t n = delimitedSize(Ip.size()) + delimitedSize(Ua.size()) + delimitedSize(Url.size()) +
                  delimitedSize(Uid.size());
  for (const auto& h : Header)
    n += delimitedSize(h.Size());
  return n + delimitedSize(Captcha.size()) + delimitedSize(Host.size()) +
         delimitedSize(Locale.size());
}

std::string Request::Marshal() const {
  std::string out;
  out.reserve(Size());
  putDelimited(out, 0x0A, Ip);
  putDelimited(out, 0x12, Ua);
  putDelimited(out, 0x1A, Url);
  putDelimited(out, 0x22, Uid);
  for (const auto& h : Header)
    putDelimited(out, 0x2A, h.Marshal());
  putDelimited(out, 0x32, Captcha);
  putDelimited(out, 0x3A, Host);
  putDelimited(out, 0x42, Locale);
  return out;
}

base::Status Request::Unmarshal(std::string_view data) {
  Reset();
  return MergeFrom(data);
}

base::Status Request::MergeFrom(std::string_view data) {
  return mergeRequest(*this, data);
}

// ---- RequestView ----

base::Status RequestView::Unmarshal(std::string_view data) {
  Ip = Ua = Url = Uid = Captcha = Host = Locale = {};
  Header.clear();
  return mergeRequest(*this, data);
}

RequestView RequestView::of(const Request& request) {
  RequestView view{.Ip = request.Ip,
                   .Ua = request.Ua,
                   .Url = request.Url,
                   .Uid = request.Uid,
                   .Header = {},
                   .Captcha = request.Captcha,
                   .Host = request.Host,
                   .Locale = request.Locale};
  view.Header.reserve(request.Header.size());
  for (const auto& h : request.Header)
    view.Header.push_back({h.Name, h.Value});
  return view;
}

Request RequestView::toRequest() const {
  Request request{.Ip = std::string(Ip),
                  .Ua = std::string(Ua),
                  .Url = std::string(Url),
                  .Uid = std::string(Uid),
                  .Header = {},
                  .Captcha = std::string(Captcha),
                  .Host = std::string(Host),
                  .Locale = std::string(Locale)};
  request.Header.reserve(Header.size());
  for (const auto& h : Header)
    request.Header.push_back({std::string(h.Name), std::string(h.Value)});
  return request;
}

// ---- SplashRedirect ----

std::size_t SplashRedirect::Size() const {
  return delimitedSize(Location.size()) + delimitedSize(Cookie.size());
}

std::string SplashRedirect::Marshal() const {
  std::string out;
  out.reserve(Size());
  putDelimited(out, 0x0A, Location);
  putDelimited(out, 0x12, Cookie);
  return out;
}

base::Status SplashRedirect::Unmarshal(std::string_view data) {
  Reset();
  return MergeFrom(data);
}

base::Status SplashRedirect::MergeFrom(std::string_view data) {
  return decodeMessage(data, "SplashRedirect", kSplashRedirectRequired,
                       [this](Reader& r, const Key& key, auto& seen) -> base::Result<bool> {
                         switch (key.field) {
                           case 1:
                             return mark(readString(r, key, "Location", Location), seen, 0);
                           case 2:
                             return mark(readString(r, key, "Cookie", Cookie), seen, 1);
                           default:
                             return false;
                         }
                       });
}

// ---- Response ----

std::size_t Response::Size() const {
  std::size_t n = delimitedSize(Ip.size());
  n += 1 + varintSize(enumBits(static_cast<std::int32_t>(Status)));
  n += 1 + varintSize(enumBits(static_cast<std::int32_t>(Action)));
  n += delimitedSize(Splashscreen.size());
  if (Splashredirect)
    n += delimitedSize(Splashredirect->Size());
  n += delimitedSize(RealIp.size());
  for (const auto& h : Header)
    n += delimitedSize(h.Size());
  return n + delimitedSize(Captchapage.size());
}

std::string Response::Marshal() const {
  std::string out;
  out.reserve(Size());
  putDelimited(out, 0x0A, Ip);
  putEnum(out, 0x10, static_cast<std::int32_t>(Status));
  putEnum(out, 0x18, static_cast<std::int32_t>(Action));
  putDelimited(out, 0x22, Splashscreen);
  if (Splashredirect)
    putDelimited(out, 0x2A, Splashredirect->Marshal());
  putDelimited(out, 0x32, RealIp);
  for (const auto& h : Header)
    putDelimited(out, 0x3A, h.Marshal());
  putDelimited(out, 0x42, Captchapage);
  return out;
}

base::Status Response::Unmarshal(std::string_view data) {
  Reset();
  return MergeFrom(data);
}

base::Status Response::MergeFrom(std::string_view data) {
  return decodeMessage(data, "Response", kResponseRequired,
                       [this](Reader& r, const Key& key, auto& seen) -> base::Result<bool> {
                         switch (key.field) {
                           case 1:
                             return mark(readString(r, key, "Ip", Ip), seen, 0);
                           case 2:
                             return mark(readEnum(r, key, "Status", Status), seen, 1);
                           case 3:
                             return mark(readEnum(r, key, "Action", Action), seen, -1);
                           case 4:
                             return mark(readString(r, key, "Splashscreen", Splashscreen), seen,
                                         -1);
                           case 5: {
                             // A repeated occurrence decodes into the same record: its fields
                             // replace the earlier ones, the others stay.
                             auto bytes = readSubmessage(r, key, "Splashredirect");
                             if (!bytes)
                               return std::unexpected(bytes.error());
                             if (!Splashredirect)
                               Splashredirect.emplace();
                             return mark(Splashredirect->MergeFrom(*bytes), seen, -1);
                           }
                           case 6:
                             return mark(readString(r, key, "RealIp", RealIp), seen, -1);
                           case 7:
                             return mark(readHeader(r, key, Header), seen, -1);
                           case 8:
                             return mark(readString(r, key, "Captchapage", Captchapage), seen, -1);
                           default:
                             return false;
                         }
                       });
}

base::Result<std::string> FrameResponse(const Response& response) {
  const std::string body = response.Marshal();
  if (body.size() > kMaxFrameBody) {
    return base::fail(fmt::format("response too long for a frame: {} bytes", body.size()));
  }
  return frameMessage(body);
}

std::string FrameResponseOrRefusal(Response& response, std::size_t& tooLong) {
  std::string body = response.Marshal();
  tooLong = 0;
  if (body.size() <= kMaxFrameBody)
    return frameMessage(body);
  tooLong = body.size();
  Response refusal;
  refusal.Ip = std::move(response.Ip);
  refusal.Status = Response_Status::FAIL;
  refusal.Action = response.Action;
  response = std::move(refusal);
  return FrameResponse(response).value_or(std::string());
}

}  // namespace webgate::wire
