// The forward-auth contract of Caddy's forward_auth, Traefik's forwardAuth, nginx's
// auth_request and ingress-nginx's auth-url: the proxy asks with a copy of the client's
// request whose facts travel in X-Forwarded-* headers (or nginx's X-Original-URI), and
// takes a 2xx answer as "let it through"; any other answer goes to the client as it is.
// Only a caller in the trusted networks may name the client's address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/http_server.h"
#include "proxylist/network.h"
#include "wire/message.h"

namespace webgate::daemon {

struct ForwardAuthSettings {
  std::string cookieName;  // splash_cookie_name: the UID cookie's value is the request's uid
  std::string captchaArg;  // captcha_check_arg: its query value is the captcha answer
  std::vector<proxylist::Network> trusted;  // callers that may set X-Forwarded-For
};

// Parses the auth_trusted entries. Errors name the first entry that is no network.
base::Result<std::vector<proxylist::Network>> parseTrustedNetworks(
    const std::vector<std::string>& entries);

// Whether the address `text` lies in one of `networks` (IPv4-mapped IPv6 counts as IPv4).
bool inNetworks(const std::vector<proxylist::Network>& networks, std::string_view text);

// The question a forward-auth request asks, as the nginx module would have asked it.
wire::Request forwardAuthRequest(const HttpRequest& http, const ForwardAuthSettings& settings);

// The proxy's answer: PASS 200 with X-Real-IP; DENY and COUNTRY_BLACK_DENY 403; SPLASH and
// CAPTCHA the page with 401 (a non-2xx status that every proxy hands on as it is);
// SPLASH_PASS 302 with Location and Set-Cookie; CAPTCHA_PASS 302 back to the Referer on the
// same host, else to "/"; NOTFOUND 404; BADREQ 400; CAPTCHA_BADATYPES 406; status FAIL 400.
HttpAnswer forwardAuthAnswer(const wire::Response& response, const HttpRequest& http);

}  // namespace webgate::daemon
