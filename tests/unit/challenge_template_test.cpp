#include <gtest/gtest.h>

#include <string>

#include "challenge/template.h"

namespace webgate::challenge {
namespace {

// Parses `text` as the template "t" and runs it, or returns the parse or execution error.
std::string render(const std::string& text, const TemplateData& data, std::string_view left = {},
                   std::string_view right = {}) {
  TemplateSet set(left, right);
  if (auto parsed = set.parse("t", text); !parsed)
    return "ERROR " + parsed.error().text();
  auto out = set.execute("t", data);
  return out ? *out : "ERROR " + out.error().text();
}

const TemplateData kData = TemplateData::map({
    {"Name", "Ann"},
    {"Html", "<b>&amp;</b>"},
    {"Empty", ""},
    {"Yes", true},
    {"No", false},
    {"Zero", 0},
    {"Three", 3},
    {"EmptyMap", TemplateData::map({})},
    {"Inner", TemplateData::map({{"City", "Oslo"}})},
    {"Rec", TemplateData::record("pageArgs", {{"Flag", false}})},
});

struct RenderCase {
  const char* name;
  std::string text;
  std::string out;
};

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, Renders) {
  EXPECT_EQ(render(GetParam().text, kData), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTest,
    testing::Values(
        RenderCase{"plain_text", "no actions", "no actions"}, RenderCase{"empty", "", ""},
        RenderCase{"field", "Hi {{.Name}}!", "Hi Ann!"},
        RenderCase{"spaces_inside_action", "{{  .Name\n}}", "Ann"},
        RenderCase{"no_escaping", "{{.Html}}", "<b>&amp;</b>"},
        RenderCase{"utf8_text_kept", "Grüße {{.Name}} …", "Grüße Ann …"},
        RenderCase{"field_chain", "{{.Inner.City}}", "Oslo"},
        RenderCase{"missing_key_prints_no_value", "[{{.Missing}}]", "[<no value>]"},
        RenderCase{"chain_through_missing_key", "[{{.Missing.City}}]", "[<no value>]"},
        RenderCase{"bool_and_int", "{{.Yes}} {{.No}} {{.Three}} {{.Zero}}", "true false 3 0"},
        RenderCase{"map_prints_like_go", "{{.Inner}}", "map[City:Oslo]"},
        RenderCase{"record_prints_like_go", "{{.Rec}}", "{false}"},
        RenderCase{"root_variable", "{{$.Name}}", "Ann"},
        RenderCase{"string_constant", "{{\"a\\tb\\u00e9\"}}{{`r\\n`}}", "a\tb\xc3\xa9r\\n"},
        RenderCase{"if_true", "{{if .Yes}}y{{end}}", "y"},
        RenderCase{"if_else", "{{if .No}}y{{else}}n{{end}}", "n"},
        RenderCase{"else_if", "{{if .No}}a{{else if .Name}}b{{else}}c{{end}}", "b"},
        RenderCase{"else_if_falls_through", "{{if .No}}a{{else if .Empty}}b{{else}}c{{end}}", "c"},
        RenderCase{"nested_if", "{{if .Yes}}{{if .Three}}[{{.Name}}]{{end}}{{end}}", "[Ann]"},
        RenderCase{"constant_condition", "{{if true}}t{{end}}{{if false}}f{{end}}", "t"},
        RenderCase{"trim_both_sides", "a \n\t {{- .Name -}} \n b", "aAnnb"},
        RenderCase{"trim_left_only", "a  {{- .Name}}  b", "aAnn  b"},
        RenderCase{"trim_right_only", "a  {{.Name -}}  b", "a  Annb"},
        RenderCase{"trim_around_else", "{{if .No}} x {{- else -}} y {{- end}}", "y"},
        RenderCase{"comment", "a{{/* note\n over lines */}}b", "ab"},
        RenderCase{"trimmed_comment", "a {{- /* note */ -}} b", "ab"},
        RenderCase{"define_and_call",
                   "{{define \"greet\"}}Hello {{.}}{{end}}[{{template \"greet\" .Name}}]",
                   "[Hello Ann]"},
        RenderCase{"call_without_argument_has_no_dot",
                   "{{define \"x\"}}{{.}}{{end}}{{template \"x\"}}", "<no value>"},
        RenderCase{"root_inside_called_template_is_its_argument",
                   "{{define \"x\"}}{{$.City}}{{end}}{{template \"x\" .Inner}}", "Oslo"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TruthCase {
  const char* name;
  TemplateData value;
  bool truth;
};

class TruthTest : public testing::TestWithParam<TruthCase> {};

TEST_P(TruthTest, FollowsGo) {
  const auto data = TemplateData::map({{"V", GetParam().value}});
  EXPECT_EQ(render("{{if .V}}T{{else}}F{{end}}", data), GetParam().truth ? "T" : "F");
}

INSTANTIATE_TEST_SUITE_P(Values, TruthTest,
                         testing::Values(TruthCase{"nil", TemplateData(), false},
                                         TruthCase{"empty_string", TemplateData(""), false},
                                         TruthCase{"string", TemplateData("0"), true},
                                         TruthCase{"false", TemplateData(false), false},
                                         TruthCase{"true", TemplateData(true), true},
                                         TruthCase{"zero", TemplateData(0), false},
                                         TruthCase{"negative", TemplateData(-1), true},
                                         TruthCase{"empty_map", TemplateData::map({}), false},
                                         TruthCase{"map", TemplateData::map({{"a", ""}}), true},
                                         TruthCase{"record_without_fields",
                                                   TemplateData::record("r", {}), true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TemplateTest, MissingKeyInConditionIsFalse) {
  EXPECT_EQ(render("{{if .Nope}}T{{else}}F{{end}}", kData), "F");
}

TEST(TemplateTest, CustomDelimitersLeaveTheDefaultOnesAsText) {
  EXPECT_EQ(render("{{.Name}} [[.Name]] [[- /* c */ -]] [[if .Yes]]y[[end]]", kData, "[[", "]]"),
            "{{.Name}} Anny");
  EXPECT_EQ(render("<%.Name%>", kData, "<%", "%>"), "Ann");
}

TEST(TemplateTest, LaterMapEntryReplacesEarlierOne) {
  EXPECT_EQ(render("{{.A}}", TemplateData::map({{"A", "1"}, {"A", "2"}})), "2");
}

struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, ReadsLikeGo) {
  TemplateSet set;
  ASSERT_TRUE(set.parse("keep", "kept"));
  const auto parsed = set.parse("t", GetParam().text);
  ASSERT_FALSE(parsed) << GetParam().text;
  EXPECT_EQ(parsed.error().text(), GetParam().error);
  // A text that fails adds nothing and leaves the set as it was.
  EXPECT_FALSE(set.defines("t"));
  EXPECT_FALSE(set.defines("a"));
  EXPECT_EQ(set.execute("keep", {}).value_or("?"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    testing::Values(
        ErrorCase{"unclosed_if", "{{if .X}}\na\n", "template: t:3: unexpected EOF"},
        ErrorCase{"stray_end", "a\n{{end}}", "template: t:2: unexpected {{end}}"},
        ErrorCase{"stray_else", "{{else}}", "template: t:1: unexpected {{else}}"},
        ErrorCase{"second_else", "{{if .X}}{{else}}\n{{else}}{{end}}",
                  "template: t:2: expected end; found {{else}}"},
        ErrorCase{"unclosed_action", "x\n{{.X\n", "template: t:2: unclosed action"},
        ErrorCase{"if_without_value", "{{if}}{{end}}", "template: t:1: missing value for if"},
        ErrorCase{"empty_action", "{{ }}", "template: t:1: missing value for command"},
        ErrorCase{"unknown_function", "{{html .X}}",
                  "template: t:1: function \"html\" not defined"},
        ErrorCase{"two_operands", "{{.X .Y}}",
                  "template: t:1: can't give argument to non-function .X"},
        ErrorCase{"template_needs_a_name", "{{template .X}}",
                  "template: t:1: unexpected \".X\" in template clause"},
        ErrorCase{"template_without_name", "{{template}}",
                  "template: t:1: unexpected \"}}\" in template clause"},
        ErrorCase{"nested_define", "{{if .X}}{{define \"a\"}}{{end}}{{end}}",
                  "template: t:1: unexpected <define> in command"},
        ErrorCase{"define_with_else", "{{define \"a\"}}x{{else}}y{{end}}",
                  "template: t:1: unexpected {{else}} in define clause"},
        ErrorCase{"define_twice", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
                  "template: t:1: template: multiple definition of template \"a\""},
        ErrorCase{"unclosed_comment", "a\n{{/* x", "template: t:2: unclosed comment"},
        ErrorCase{"comment_then_action", "{{/* x */ .X}}",
                  "template: t:1: comment ends before closing delimiter"},
        ErrorCase{"unterminated_string", "{{template \"a}}",
                  "template: t:1: unterminated quoted string"},
        ErrorCase{"bad_escape", "{{\"\\q\"}}", "template: t:1: invalid syntax"},
        ErrorCase{"unrecognized_character", "{{.X @}}",
                  "template: t:1: unrecognized character in action: U+0040 '@'"},
        ErrorCase{"dash_without_space_is_not_a_trim_marker", "{{-.X}}",
                  "template: t:1: unsupported \"-\" in action"},
        ErrorCase{"pipeline", "{{.X | .Y}}", "template: t:1: unsupported \"|\" in action"},
        ErrorCase{"range", "{{range .X}}{{end}}", "template: t:1: {{range}} is not supported"},
        ErrorCase{"variable", "{{$x}}", "template: t:1: undefined variable \"$x\""},
        ErrorCase{"nil", "{{nil}}", "template: t:1: nil is not a command"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TemplateTest, DeepNestingIsRefusedNotOverflowed) {
  std::string text;
  for (int i = 0; i < 100000; ++i)
    text += "{{if .X}}";
  TemplateSet set;
  const auto parsed = set.parse("t", text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "template: t:1: actions nested more than 100 deep");

  std::string fine;
  for (int i = 0; i < 100; ++i)
    fine += "{{if .X}}";
  fine += "x";
  for (int i = 0; i < 100; ++i)
    fine += "{{end}}";
  EXPECT_EQ(render(fine, TemplateData::map({{"X", true}})), "x");
}

TEST(TemplateTest, ExecutionErrorsNameTemplateLineColumnAndAction) {
  const auto args = TemplateData::record("captchaPageArgs", {{"Domain", "example.com"}});
  EXPECT_EQ(render("x\n  {{.Domain}} {{.SiteKey}}", args),
            "ERROR template: t:2:16: executing \"t\" at <.SiteKey>: can't evaluate field "
            "SiteKey in type captchaPageArgs");
  EXPECT_EQ(render("{{.Domain.Host}}", args),
            "ERROR template: t:1:2: executing \"t\" at <.Domain.Host>: can't evaluate field "
            "Host in type string");
  EXPECT_EQ(render("{{if .Missing}}{{end}}", args),
            "ERROR template: t:1:5: executing \"t\" at <.Missing>: can't evaluate field "
            "Missing in type captchaPageArgs");
  EXPECT_EQ(render("{{template \"nope\" .}}", args),
            "ERROR template: t:1:11: executing \"t\" at <{{template \"nope\" .}}>: template "
            "\"nope\" not defined");
}

TEST(TemplateTest, ErrorInsideDefinitionNamesItAndItsFile) {
  TemplateSet set;
  ASSERT_TRUE(set.parse("index", "{{template \"body\" .}}"));
  ASSERT_TRUE(
      set.parse("body", "line\n{{define \"inner\"}}\n  {{.X.Y}}{{end}}{{template \"inner\" .}}"));
  const auto out = set.execute("index", TemplateData::map({{"X", 1}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().text(),
      "template: body:3:4: executing \"inner\" at <.X.Y>: can't evaluate field Y in type int");
}

TEST(TemplateTest, SelfInclusionStopsAtTheDepthLimit) {
  const std::string out =
      render("{{define \"a\"}}{{template \"a\" .}}{{end}}{{template \"a\"}}", {});
  EXPECT_EQ(out,
            "ERROR template: t:1:25: executing \"a\" at <{{template \"a\" .}}>: exceeded maximum "
            "template depth (100)");
}

TEST(TemplateSetTest, PageFromIndexHeadAndBody) {
  TemplateSet set;
  ASSERT_TRUE(
      set.parse("captcha_index", "<html>{{template \"head\" .}}{{template \"body\" .}}</html>"));
  ASSERT_TRUE(set.parse("head", "<title>{{.Domain}}</title>"));
  ASSERT_TRUE(set.parse("body", "{{if .Invisible}}invisible{{else}}{{.NoticeMsg}}{{end}}"));
  const auto args = [](bool invisible) {
    return TemplateData::record(
        "captchaPageArgs",
        {{"Invisible", invisible}, {"Domain", "a&lt;b"}, {"NoticeMsg", "<b>IP 1.2.3.4</b>"}});
  };
  EXPECT_EQ(set.execute("captcha_index", args(false)).value_or("?"),
            "<html><title>a&lt;b</title><b>IP 1.2.3.4</b></html>");
  EXPECT_EQ(set.execute("captcha_index", args(true)).value_or("?"),
            "<html><title>a&lt;b</title>invisible</html>");

  const auto missing = set.execute("nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "template: no template \"nope\" defined");
}

TEST(TemplateSetTest, LaterTextReplacesAnEarlierDefinitionUnlessEmpty) {
  TemplateSet set;
  ASSERT_TRUE(set.parse("index", "{{define \"head\"}}built-in{{end}}[{{template \"head\"}}]"));
  EXPECT_EQ(set.execute("index", {}).value_or("?"), "[built-in]");
  ASSERT_TRUE(set.parse("head", " \n{{/* nothing here */}}\n"));
  EXPECT_EQ(set.execute("index", {}).value_or("?"), "[built-in]");
  ASSERT_TRUE(set.parse("head", "from file"));
  EXPECT_EQ(set.execute("index", {}).value_or("?"), "[from file]");
}

TEST(TemplateSetTest, TextThatIsItsOwnDefinition) {
  TemplateSet set;
  ASSERT_TRUE(set.parse("t", "{{define \"t\"}}defined{{end}}\n"));
  EXPECT_EQ(set.execute("t", {}).value_or("?"), "defined");
  const auto twice = set.parse("u", "body{{define \"u\"}}defined{{end}}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "template: u:1: template: multiple definition of template \"u\"");
}

}  // namespace
}  // namespace webgate::challenge
