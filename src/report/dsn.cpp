#include "report/dsn.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace webgate::report {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::unexpected<base::Error> invalid(std::string_view reason) {
  return base::fail(fmt::format("invalid DSN: {}", reason));
}

// One part of the parsed URL; an absent part is the empty text.
std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr)
    return {};
  std::string out = value;
  curl_free(value);
  return out;
}

}  // namespace

base::Result<Dsn> Dsn::parse(std::string_view text) {
  if (text.empty())
    return invalid("empty");
  UrlPtr url(curl_url());
  if (!url)
    return invalid("out of memory");
  const std::string copy(text);
  // The error text of the URL parser names the fault, never the input.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
      rc != CURLUE_OK) {
    return invalid(curl_url_strerror(rc));
  }
  Dsn dsn;
  dsn.scheme_ = urlPart(url.get(), CURLUPART_SCHEME);
  if (dsn.scheme_ != "http" && dsn.scheme_ != "https")
    return invalid("scheme must be http or https");
  dsn.publicKey_ = urlPart(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  if (dsn.publicKey_.empty())
    return invalid("no public key");
  dsn.secretKey_ = urlPart(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  dsn.host_ = urlPart(url.get(), CURLUPART_HOST);
  if (dsn.host_.empty())
    return invalid("no host");
  if (const std::string port = urlPart(url.get(), CURLUPART_PORT); !port.empty()) {
    dsn.host_ += ":" + port;
  }
  if (!urlPart(url.get(), CURLUPART_QUERY).empty() ||
      !urlPart(url.get(), CURLUPART_FRAGMENT).empty()) {
    return invalid("unexpected query or fragment");
  }
  std::string path = urlPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size())
    return invalid("no project id");
  dsn.projectId_ = path.substr(slash + 1);
  dsn.path_ = path.substr(0, slash);
  return dsn;
}

std::string Dsn::envelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme_, host_, path_, projectId_);
}

std::string Dsn::authHeader(std::string_view client) const {
  std::string header =
      fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, publicKey_);
  if (!secretKey_.empty())
    header += ", sentry_secret=" + secretKey_;
  return header;
}

}  // namespace webgate::report
