// Query variables and canonical field names (query_variables.h).
#include "tessel/graphql/query_variables.h"

namespace tessel::graphql {

const QueryVariablesPtr& emptyQueryVariables() {
  static const QueryVariablesPtr* const empty = new QueryVariablesPtr(std::make_shared<const QueryVariables>());
  return *empty;
}

QueryVariablesPtr makeSharedQueryVariables(const QueryVariables& from) { return std::make_shared<const QueryVariables>(from); }

// Text is copied in segments that end at delimiters outside quotes. If x has the canonical text 5,
// f(a:$x,b:"$y") becomes f(a:5,b:"$y"), and f(a:{b:$x}) becomes f(a:{b:5}).
std::string canonicalNameForField(std::string_view name, const QueryVariables& variables) {
  const std::size_t open = name.find('(');
  if (open == std::string_view::npos) return std::string(name);
  std::string out(name.substr(0, open + 1));
  std::size_t segmentStart = open + 1;
  bool inQuotes = false;
  bool skipNext = false;
  // A finished value: a "$var" reference becomes the variable's canonical text, anything else is
  // kept as written.
  auto appendValue = [&](std::string_view segment) {
    // The segment is empty between two closing delimiters, as in "])", and front() must not be
    // called on it then.
    if (!segment.empty() && segment.front() == '$') {
      const auto found = variables.variables ? variables.variables->find(std::string(segment.substr(1)))
                                             : Parameters::const_iterator();
      if (variables.variables && found != variables.variables->end()) {
        out += found->second.canonicalText;
      } else {
        out += "def";
      }
    } else {
      out += segment;
    }
  };
  for (std::size_t i = open + 1; i < name.size(); ++i) {
    const char c = name[i];
    // The character after a backslash is passed over, so an escaped quote does not end the quoted
    // value.
    if (skipNext) {
      skipNext = false;
      continue;
    }
    if (inQuotes) {
      if (c == '\\') {
        skipNext = true;
      } else if (c == '"') {
        inQuotes = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inQuotes = true;
        break;
      case '[':
      case '{':
        // Text before an opening bracket or a colon is not a finished value, so it is copied
        // without substitution.
        out += name.substr(segmentStart, i - segmentStart);
        out += c;
        segmentStart = i + 1;
        break;
      case ':':
        out += name.substr(segmentStart, i - segmentStart);
        out += ':';
        segmentStart = i + 1;
        break;
      case ')':
      case ',':
      case '}':
      case ']':
        appendValue(name.substr(segmentStart, i - segmentStart));
        out += c;
        segmentStart = i + 1;
        break;
      default:
        break;
    }
  }
  // Text behind the last delimiter is not copied, so a name with arguments has to end in its
  // closing parenthesis.
  return out;
}

}  // namespace tessel::graphql
