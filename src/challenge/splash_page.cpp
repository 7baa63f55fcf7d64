#include "challenge/splash_page.h"

namespace webgate::challenge {

std::string renderSplashPage(const splashPageArgs& args) {
  std::string page;
  page.reserve(1400 + args.WestToken.size() + args.EastToken.size());
  page +=
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += args.Title;
  page +=
      "</title>\n</head>\n"
      "<body style=\"background:#F6F7F8;color:#303131;font-family:sans-serif;"
      "margin-top:45vh;text-align:center;\">\n<h1>";
  page += args.Message;
  page += "</h1>\n<form id=\"gfidchk-form\" method=\"GET\" action=\"";
  page += args.ValidatePath;
  page += "\" style=\"display:none;\">\n<input type=\"hidden\" id=\"gfidchk\" name=\"";
  page += args.ValidateArg;
  page += "\">\n</form>\n<script>\n(function () {\n  var west = ";
  page += args.WestToken;
  page += ";\n  var east = ";
  page += args.EastToken;
  // readystatechange fires once per state in old browsers: the form is sent only once.
  page +=
      ";\n  var sent = false;\n"
      "  function answer() {\n"
      "    if (sent) return;\n"
      "    sent = true;\n"
      "    document.getElementById(\"gfidchk\").value = west + east;\n"
      "    document.getElementById(\"gfidchk-form\").submit();\n"
      "  }\n"
      "  if (document.addEventListener) {\n"
      "    document.addEventListener(\"DOMContentLoaded\", answer, false);\n"
      "  } else {\n"
      "    document.attachEvent(\"onreadystatechange\", answer);\n"
      "  }\n"
      "})();\n</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace webgate::challenge
