#include "challenge/pow.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <optional>

namespace webgate::challenge {

namespace {

constexpr std::size_t kSaltBytes = 12;
constexpr std::size_t kSaltChars = 16;  // base64url of 12 bytes
constexpr std::size_t kMacChars = 43;   // base64url of 32 bytes, unpadded
constexpr std::size_t kMaxExpiryDigits = 12;
constexpr std::size_t kMaxBitsDigits = 2;
constexpr std::size_t kMaxNonceDigits = 16;

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Url(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (const int shift : {18, 12, 6, 0})
      out.push_back(kBase64Url[(v >> shift) & 63]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t v = (bytes[i] << 16) | (left == 2 ? bytes[i + 1] << 8 : 0);
    out.push_back(kBase64Url[(v >> 18) & 63]);
    out.push_back(kBase64Url[(v >> 12) & 63]);
    if (left == 2)
      out.push_back(kBase64Url[(v >> 6) & 63]);
  }
  return out;
}

bool isBase64Url(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool isDigits(std::string_view text, std::size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::int64_t toNumber(std::string_view digits) {
  std::int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

std::int64_t unixSeconds(PowChallenges::Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The five fields of an answer after the prefix, each checked for its alphabet and length.
struct Answer {
  std::string_view challenge;  // everything before the nonce's dot
  std::string_view expiry, bits, salt, mac, nonce;
};

std::optional<Answer> parseAnswer(std::string_view text) {
  if (text.size() > kMaxPowAnswer || !text.starts_with(kPowPrefix))
    return std::nullopt;
  std::array<std::string_view, 5> fields;
  std::string_view rest = text.substr(kPowPrefix.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t dot = rest.find('.');
    const bool last = i + 1 == fields.size();
    if (last != (dot == std::string_view::npos))
      return std::nullopt;
    fields[i] = rest.substr(0, dot);
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  Answer answer{text.substr(0, text.size() - fields[4].size() - 1),
                fields[0],
                fields[1],
                fields[2],
                fields[3],
                fields[4]};
  if (!isDigits(answer.expiry, kMaxExpiryDigits) || !isDigits(answer.bits, kMaxBitsDigits) ||
      answer.salt.size() != kSaltChars || !isBase64Url(answer.salt) ||
      answer.mac.size() != kMacChars || !isBase64Url(answer.mac) ||
      !isDigits(answer.nonce, kMaxNonceDigits)) {
    return std::nullopt;
  }
  return answer;
}

base::Status fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first seeded, early at boot.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0)
      filled += static_cast<std::size_t>(n);
    else if (n < 0 && errno != EINTR)
      return base::fail(base::Error::fromErrno(errno).wrap("getrandom"));
  }
  return {};
}

}  // namespace

std::string_view powVerdictName(PowVerdict verdict) {
  switch (verdict) {
    case PowVerdict::Accepted:
      return "accepted";
    case PowVerdict::Malformed:
      return "malformed";
    case PowVerdict::Foreign:
      return "foreign";
    case PowVerdict::Expired:
      return "expired";
    case PowVerdict::TooEasy:
      return "too easy";
    case PowVerdict::Unsolved:
      return "unsolved";
    case PowVerdict::Replayed:
      return "replayed";
    case PowVerdict::Full:
      return "full";
  }
  return "unknown";
}

int leadingZeroBits(std::span<const std::uint8_t> digest) {
  int bits = 0;
  for (const std::uint8_t byte : digest) {
    if (byte != 0)
      return bits + std::countl_zero(byte);
    bits += 8;
  }
  return bits;
}

bool hasWork(std::string_view text, int bits) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    return false;
  return leadingZeroBits(std::span(digest.data(), length)) >= bits;
}

base::Result<std::string> randomPowKey() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = fillRandom(bytes); !filled)
    return base::fail(filled.error());
  return std::string(bytes.begin(), bytes.end());
}

std::size_t PowChallenges::SaltHash::operator()(const Salt& salt) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(salt.data(), salt.size()));
}

PowChallenges::PowChallenges(std::string_view key, int difficulty, Limits limits)
    :  // No setting may make an answer free of work.
      difficulty_(std::clamp(difficulty, 1, kMaxPowDifficulty)),
      limits_(limits),
      keyed_(nullptr, &EVP_MAC_CTX_free) {
  const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> hmac(
      EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!hmac || key.empty())
    return;  // every MAC fails: no challenge is issued, no answer accepted
  keyed_.reset(EVP_MAC_CTX_new(hmac.get()));
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end()};
  if (keyed_ && EVP_MAC_init(keyed_.get(), reinterpret_cast<const unsigned char*>(key.data()),
                             key.size(), params) != 1) {
    keyed_.reset();
  }
}

PowChallenges::~PowChallenges() = default;

std::string PowChallenges::mac(std::string_view expiry, std::string_view bits,
                               std::string_view salt, std::string_view ip,
                               std::string_view ua) const {
  if (!keyed_)
    return {};
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_dup(keyed_.get()),
                                                                      &EVP_MAC_CTX_free);
  bool ok = ctx != nullptr;
  // Each field with its length first, so that no two different sets of fields read alike
  // (a user agent may hold any byte).
  for (const std::string_view field :
       {std::string_view("webgate pow v1"), expiry, bits, salt, ip, ua}) {
    const auto n = static_cast<std::uint32_t>(field.size());
    const unsigned char length[4] = {
        static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    ok = ok && EVP_MAC_update(ctx.get(), length, sizeof length) == 1 &&
         EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(field.data()),
                        field.size()) == 1;
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t outLength = 0;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &outLength, out.size()) == 1 &&
       outLength == out.size();
  return ok ? base64Url(out) : std::string();
}

base::Result<std::string> PowChallenges::issue(std::string_view ip, std::string_view ua,
                                               Clock::time_point now) {
  std::array<std::uint8_t, kSaltBytes> saltBytes{};
  if (auto filled = fillRandom(saltBytes); !filled)
    return base::fail(filled.error());
  const std::string expiry = std::to_string(unixSeconds(now) + limits_.lifetime.count());
  const std::string bits = std::to_string(difficulty_);
  const std::string salt = base64Url(saltBytes);
  const std::string signature = mac(expiry, bits, salt, ip, ua);
  if (signature.empty())
    return base::fail("pow: cannot compute the challenge's HMAC");
  return std::string(kPowPrefix) + expiry + "." + bits + "." + salt + "." + signature;
}

PowVerdict PowChallenges::verify(std::string_view text, std::string_view ip, std::string_view ua,
                                 Clock::time_point now) {
  const auto answer = parseAnswer(text);
  if (!answer)
    return PowVerdict::Malformed;
  const std::string expected = mac(answer->expiry, answer->bits, answer->salt, ip, ua);
  if (expected.size() != kMacChars ||
      CRYPTO_memcmp(expected.data(), answer->mac.data(), kMacChars) != 0) {
    return PowVerdict::Foreign;
  }
  const std::int64_t expiry = toNumber(answer->expiry);
  const std::int64_t seconds = unixSeconds(now);
  if (seconds > expiry)
    return PowVerdict::Expired;
  const auto bits = static_cast<int>(toNumber(answer->bits));
  if (bits < difficulty_)
    return PowVerdict::TooEasy;
  if (!hasWork(text, bits))
    return PowVerdict::Unsolved;
  Salt salt{};
  std::ranges::copy(answer->salt, salt.begin());
  return spend(salt, expiry, seconds);
}

PowVerdict PowChallenges::spend(const Salt& salt, std::int64_t expiry, std::int64_t now) {
  const std::lock_guard lock(spentLock_);
  if (spent_.contains(salt))
    return PowVerdict::Replayed;
  // A full table is swept at most once a second: a sweep walks all of it under the lock.
  if (spent_.size() >= limits_.maxSpent && now != lastFullSweep_) {
    lastFullSweep_ = now;
    std::erase_if(spent_, [now](const auto& entry) { return entry.second < now; });
  }
  if (spent_.size() >= limits_.maxSpent)
    return PowVerdict::Full;
  spent_.emplace(salt, expiry);
  return PowVerdict::Accepted;
}

void PowChallenges::sweep(Clock::time_point now) {
  const std::int64_t seconds = unixSeconds(now);
  const std::lock_guard lock(spentLock_);
  std::erase_if(spent_, [seconds](const auto& entry) { return entry.second < seconds; });
}

std::size_t PowChallenges::spentCount() {
  const std::lock_guard lock(spentLock_);
  return spent_.size();
}

}  // namespace webgate::challenge
