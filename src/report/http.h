// The reporter's HTTP exchanges (the Sentry transport and the public address look-up) on the
// daemon's HTTP client, with the reporter's wording of a failure.
#pragma once

#include "base/error.h"
#include "http/client.h"

namespace webgate::report {

// Any HTTP status is a reply. Errors: "<Method> \"<url>\": <cause>" for a transport
// failure, the time limit, a reply body over the request's cap or a stop request
// ("cancelled"), so `url` must never hold a secret.
base::Result<http::Reply> exchange(http::Client& client, const http::Request& request);

}  // namespace webgate::report
