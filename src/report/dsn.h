// A Sentry DSN, "{scheme}://{public key}[:{secret key}]@{host}[:{port}]{path}/{project id}":
// where events go and the key that authenticates them. The keys are secrets of the build:
// nothing here prints them, and no error text carries any part of the DSN.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace webgate::report {

class Dsn {
 public:
  // Errors: "invalid DSN: <reason>", without the DSN's text.
  static base::Result<Dsn> parse(std::string_view text);

  // "{scheme}://{host}[:{port}]{path}/api/{project id}/envelope/".
  std::string envelopeUrl() const;
  // The value of the X-Sentry-Auth header that goes with every event.
  std::string authHeader(std::string_view client) const;

  const std::string& projectId() const { return projectId_; }
  const std::string& host() const { return host_; }

 private:
  std::string scheme_;
  std::string publicKey_;
  std::string secretKey_;
  std::string host_;  // with the port when the DSN names one
  std::string path_;  // the prefix before the project id, without a trailing "/"
  std::string projectId_;
};

}  // namespace webgate::report
