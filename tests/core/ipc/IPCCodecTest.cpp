/*
 * Tests the text protocol in which a client sends one JSON object per request. IPCCodec::parse
 * turns a line into either a request or an error, and the tables fix both the error's wording and
 * which check speaks first when a line has more than one fault. In the other direction, encoded()
 * writes a request with just the keys its verb uses, and a round trip shows that parsing gives the
 * same request back. The remaining tests fix the rules for labels and ids and the words and
 * positions of the error codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/ipc/IPCCodec.hpp"

namespace marnow {
namespace {

// A syntactically valid request padded with blanks to exactly `size` bytes.
std::string paddedRequest(std::size_t size) {
    // This text is 30 bytes long, so a size of 4096 inserts 4066 blanks. They go right after the
    // opening brace, where JSON allows white space, so length is the sole thing that changes. The
    // size must be at least 30, or the unsigned subtraction wraps round.
    std::string line = R"({"v":1,"id":"a","verb":"list"})";
    line.insert(1, size - line.size(), ' ');
    return line;
}

TEST(IPCCodecParse, RefusalsFollowTheOrderOfChecks) {
    struct Case {
        // Lines are std::string because several are built by joining and repeating characters, and
        // one holds a byte that is not valid UTF-8.
        std::string line;
        IPCErrorCode code;
        std::string message;
    };
    // One message covers a missing id, one of the wrong type, one that is empty or too long, and
    // one with a forbidden character.
    const std::string idRule = "id must be 1-64 chars of letters, digits, '.', '_' or '-'";
    // After size and shape the checks run through unknown keys, v, id, verb, label and options,
    // and the groups follow that order. The version must be the integer 1: 1.0, true and "1" are
    // refused. Quoted unknown names are cut by characters, not bytes: 39 letters plus an e with
    // its combining accent are 40 characters in 42 bytes. A label on a verb that takes none is
    // refused before its type matters, so 7 gets "takes no label".
    const Case cases[] = {
        // Size comes first, even before the text is looked at.
        {paddedRequest(4097), IPCErrorCode::tooLarge, "request is 4097 bytes; the limit is 4096"},
        {std::string(5000, 'x'), IPCErrorCode::tooLarge, "request is 5000 bytes; the limit is 4096"},
        {"", IPCErrorCode::badRequest, "empty request"},
        {"not json", IPCErrorCode::badRequest, "request is not a JSON object"},
        {"[1,2]", IPCErrorCode::badRequest, "request is not a JSON object"},
        {"\"v\"", IPCErrorCode::badRequest, "request is not a JSON object"},
        {R"({"v":1,"id":"a","verb":"list"} {})", IPCErrorCode::badRequest, "request is not a JSON object"},
        {"{\"v\":1,\"id\":\"\xff\",\"verb\":\"list\"}", IPCErrorCode::badRequest,
         "request is not a JSON object"},
        // Unknown keys are reported before anything else, the smallest first.
        {R"({"v":1,"id":"a","verb":"list","zeta":1,"beta":2})", IPCErrorCode::badRequest,
         "unknown field 'beta'"},
        {R"({"zeta":1})", IPCErrorCode::badRequest, "unknown field 'zeta'"},
        {R"({"V":1,"v":1,"id":"a","verb":"list"})", IPCErrorCode::badRequest, "unknown field 'V'"},
        {"{\"" + std::string(50, 'k') + "\":1}", IPCErrorCode::badRequest,
         "unknown field '" + std::string(40, 'k') + "'"},
        // 39 letters then an e with a combining acute accent, then more: the
        // 40th character is kept whole.
        {"{\"" + std::string(39, 'k') + "e\xCC\x81zzz\":1}", IPCErrorCode::badRequest,
         "unknown field '" + std::string(39, 'k') + "e\xCC\x81'"},
        // v
        {"{}", IPCErrorCode::badRequest, "v must be 1"},
        {R"({"v":2,"id":"a","verb":"list"})", IPCErrorCode::badRequest, "v must be 1"},
        {R"({"v":"1","id":"a","verb":"list"})", IPCErrorCode::badRequest, "v must be 1"},
        {R"({"v":true,"id":"a","verb":"list"})", IPCErrorCode::badRequest, "v must be 1"},
        {R"({"v":1.0,"id":"a","verb":"list"})", IPCErrorCode::badRequest, "v must be 1"},
        {R"({"v":null,"id":"a","verb":"list"})", IPCErrorCode::badRequest, "v must be 1"},
        // id
        {R"({"v":1,"verb":"list"})", IPCErrorCode::badRequest, idRule},
        {R"({"v":1,"id":"","verb":"list"})", IPCErrorCode::badRequest, idRule},
        {R"({"v":1,"id":"a b","verb":"list"})", IPCErrorCode::badRequest, idRule},
        {R"({"v":1,"id":7,"verb":"list"})", IPCErrorCode::badRequest, idRule},
        {R"({"v":1,"id":"a/b","verb":"list"})", IPCErrorCode::badRequest, idRule},
        {"{\"v\":1,\"id\":\"" + std::string(65, 'i') + "\",\"verb\":\"list\"}", IPCErrorCode::badRequest,
         idRule},
        {"{\"v\":1,\"id\":\"\xC3\xA9\",\"verb\":\"list\"}", IPCErrorCode::badRequest, idRule},
        // verb
        {R"({"v":1,"id":"a"})", IPCErrorCode::badRequest, "verb is missing or unknown"},
        {R"({"v":1,"id":"a","verb":"List"})", IPCErrorCode::badRequest, "verb is missing or unknown"},
        {R"({"v":1,"id":"a","verb":["list"]})", IPCErrorCode::badRequest, "verb is missing or unknown"},
        // label
        {R"({"v":1,"id":"a","verb":"status"})", IPCErrorCode::badRequest, "verb status needs a label"},
        {R"({"v":1,"id":"a","verb":"runNow"})", IPCErrorCode::badRequest, "verb runNow needs a label"},
        {R"({"v":1,"id":"a","verb":"reload","label":"x"})", IPCErrorCode::badRequest,
         "verb reload takes no label"},
        {R"({"v":1,"id":"a","verb":"list","label":7})", IPCErrorCode::badRequest, "verb list takes no label"},
        {R"({"v":1,"id":"a","verb":"status","label":null})", IPCErrorCode::badRequest,
         "label must be a string"},
        {R"({"v":1,"id":"a","verb":"status","label":".x"})", IPCErrorCode::badRequest,
         "label is not a valid job label"},
        {R"({"v":1,"id":"a","verb":"status","label":"-x"})", IPCErrorCode::badRequest,
         "label is not a valid job label"},
        {R"({"v":1,"id":"a","verb":"status","label":"a/b"})", IPCErrorCode::badRequest,
         "label is not a valid job label"},
        {R"({"v":1,"id":"a","verb":"status","label":"a b"})", IPCErrorCode::badRequest,
         "label is not a valid job label"},
        {"{\"v\":1,\"id\":\"a\",\"verb\":\"status\",\"label\":\"" + std::string(201, 'l') + "\"}",
         IPCErrorCode::badRequest, "label is not a valid job label"},
        // The label is judged before the options, and each option's verb before
        // its value.
        {R"({"v":1,"id":"a","verb":"enable","kill":"yes"})", IPCErrorCode::badRequest,
         "verb enable needs a label"},
        {R"({"v":1,"id":"a","verb":"enable","label":"x","kill":"yes"})", IPCErrorCode::badRequest,
         "kill applies to kickstart only"},
        {R"({"v":1,"id":"a","verb":"kickstart","label":"x","kill":1})", IPCErrorCode::badRequest,
         "kill must be a boolean"},
        {R"({"v":1,"id":"a","verb":"kickstart","label":"x","force":true})", IPCErrorCode::badRequest,
         "force applies to enable only"},
        {R"({"v":1,"id":"a","verb":"enable","label":"x","force":null})", IPCErrorCode::badRequest,
         "force must be a boolean"},
        {R"({"v":1,"id":"a","verb":"status","label":"x","stream":"stdout"})", IPCErrorCode::badRequest,
         "stream applies to tail only"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","stream":"STDOUT"})", IPCErrorCode::badRequest,
         "stream must be stdout or stderr"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","stream":2})", IPCErrorCode::badRequest,
         "stream must be stdout or stderr"},
        {R"({"v":1,"id":"a","verb":"health","lines":5})", IPCErrorCode::badRequest,
         "lines applies to tail only"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":0})", IPCErrorCode::badRequest,
         "lines must be an integer from 1 to 500"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":501})", IPCErrorCode::badRequest,
         "lines must be an integer from 1 to 500"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":2.5})", IPCErrorCode::badRequest,
         "lines must be an integer from 1 to 500"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":-1})", IPCErrorCode::badRequest,
         "lines must be an integer from 1 to 500"},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":"5"})", IPCErrorCode::badRequest,
         "lines must be an integer from 1 to 500"},
        // The first failing option in the order kill, force, stream, lines decides.
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":0,"force":true})", IPCErrorCode::badRequest,
         "force applies to enable only"},
    };
    for (const auto& c : cases) {
        const IPCParseResult result = IPCCodec::parse(c.line);
        // Stops the test if a bad line was accepted, because std::get on the wrong alternative
        // would throw and hide which line it was.
        ASSERT_TRUE(std::holds_alternative<IPCError>(result)) << c.line;
        // Compares against an error built from both code and message, so the wording is part of
        // the contract just as the code is.
        EXPECT_EQ(std::get<IPCError>(result), IPCError(c.code, c.message)) << c.line;
    }
}

TEST(IPCCodecParse, AcceptedRequestsCarryTheirFieldsAndDefaults) {
    struct Case {
        std::string line;
        // The initializers give id, verb, label, kill, force, stream and lines, in that order. The
        // two neighbouring booleans are easy to swap: kill comes first, then force.
        IPCRequest expected;
    };
    // A field missing from the line gets a default: no label, false for both flags, stdout and 50
    // lines. The defaults are filled in for verbs that do not use them as well, so health also
    // carries 50. Several cases sit exactly on a limit: 4096 bytes for the line, 64 for the id,
    // 200 for the label, and 1 and 500 for lines.
    const Case cases[] = {
        {paddedRequest(4096), {"a", IPCVerb::list, std::nullopt, false, false, IPCLogStream::stdOut, 50}},
        {R"({"v":1,"id":"ctl-1234","verb":"health"})",
         {"ctl-1234", IPCVerb::health, std::nullopt, false, false, IPCLogStream::stdOut, 50}},
        {R"({"v":1,"id":"a","verb":"tail","label":"com.example.job"})",
         {"a", IPCVerb::tail, "com.example.job", false, false, IPCLogStream::stdOut, 50}},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","stream":"stderr","lines":500})",
         {"a", IPCVerb::tail, "x", false, false, IPCLogStream::stdErr, 500}},
        {R"({"v":1,"id":"a","verb":"tail","label":"x","lines":1})",
         {"a", IPCVerb::tail, "x", false, false, IPCLogStream::stdOut, 1}},
        {R"({"v":1,"id":"a","verb":"kickstart","label":"x","kill":true})",
         {"a", IPCVerb::kickstart, "x", true, false, IPCLogStream::stdOut, 50}},
        {R"({"v":1,"id":"a","verb":"kickstart","label":"x","kill":false})",
         {"a", IPCVerb::kickstart, "x", false, false, IPCLogStream::stdOut, 50}},
        {R"({"v":1,"id":"a","verb":"enable","label":"x","force":true})",
         {"a", IPCVerb::enable, "x", false, true, IPCLogStream::stdOut, 50}},
        {R"({"v":1,"id":"a","verb":"status","label":"_private"})",
         {"a", IPCVerb::status, "_private", false, false, IPCLogStream::stdOut, 50}},
        {"{\"v\":1,\"id\":\"" + std::string(64, 'i') + "\",\"verb\":\"reload\"}",
         {std::string(64, 'i'), IPCVerb::reload, std::nullopt, false, false, IPCLogStream::stdOut, 50}},
        {"{\"v\":1,\"id\":\"a\",\"verb\":\"stop\",\"label\":\"" + std::string(200, 'l') + "\"}",
         {"a", IPCVerb::stop, std::string(200, 'l'), false, false, IPCLogStream::stdOut, 50}},
        // Blanks and a carriage return around the object are JSON white space.
        {" {\"v\":1,\"id\":\"a\",\"verb\":\"absorbed\"}\r",
         {"a", IPCVerb::absorbed, std::nullopt, false, false, IPCLogStream::stdOut, 50}},
    };
    for (const auto& c : cases) {
        const IPCParseResult result = IPCCodec::parse(c.line);
        // The streamed text is evaluated just when the assertion fails. At that point the result
        // holds an error, so reading its message there does not throw.
        ASSERT_TRUE(std::holds_alternative<IPCRequest>(result))
            << c.line << ": " << std::get<IPCError>(result).message();
        EXPECT_EQ(std::get<IPCRequest>(result), c.expected) << c.line;
    }
}

TEST(IPCCodecParse, EveryVerbWordIsKnown) {
    // Walks the list of verbs instead of naming them, so a verb added to that list is tested here
    // without a new case.
    for (const IPCVerb verb : kAllIPCVerbs) {
        const std::string word(rawValue(verb));
        // The label has to match the verb's need in both directions: status without one is
        // refused, and so is reload with one.
        const std::string label = ipcVerbNeedsLabel(verb) ? R"(,"label":"x")" : "";
        // For status this gives {"v":1,"id":"a","verb":"status","label":"x"}. For list the label
        // part is empty and the brace follows the verb directly.
        const IPCParseResult result =
            IPCCodec::parse(R"({"v":1,"id":"a","verb":")" + word + "\"" + label + "}");
        ASSERT_TRUE(std::holds_alternative<IPCRequest>(result)) << word;
        EXPECT_EQ(std::get<IPCRequest>(result).verb, verb);
    }
}

TEST(IPCCodecLabels, LabelAndIdRules) {
    struct Case {
        std::string text;
        bool label;
        bool id;
    };
    // The two rules share their characters but differ in two ways. An id may start with '.' or
    // '-', which a label may not, and an id ends at 64 characters where a label may have 200.
    // Letters means ASCII letters, so the accented word fails both. The last text gives its length
    // of 3 explicitly; without it the string would stop at the NUL and be just "a", which both
    // rules accept.
    const Case cases[] = {
        {"com.example.backup", true, true},
        {"_x", true, true},
        {"9lives", true, true},
        {"a..b", true, true},
        {".hidden", false, true},
        {"-x", false, true},
        {"a b", false, false},
        {"a/b", false, false},
        {"", false, false},
        {std::string(64, 'a'), true, true},
        {std::string(65, 'a'), true, false},
        {std::string(200, 'a'), true, false},
        {std::string(201, 'a'), false, false},
        {"caf\xC3\xA9", false, false},
        {std::string("a\0b", 3), false, false},
    };
    for (const auto& c : cases) {
        // Both functions see the same text in each case, so a change that makes one rule follow
        // the other shows up in the rows where they differ.
        EXPECT_EQ(IPCCodec::isValidLabel(c.text), c.label) << c.text;
        EXPECT_EQ(IPCCodec::isValidId(c.text), c.id) << c.text;
    }
}

TEST(IPCRequestEncoding, WritesOnlyTheKeysOfItsVerb) {
    struct Case {
        // Filled in directly and not parsed, so a case can hold combinations that the parser would
        // refuse, such as a list request with a label.
        IPCRequest request;
        std::string line;
    };
    // Keys come out in alphabetical order. The list case sets fields the verb has no use for, and
    // none of them is written. A flag is written just when it is true and belongs to the verb:
    // kill is dropped from enable, and force from kickstart. For tail, lines and stream are
    // written even at their defaults. Labels are not checked here, so "dir/x" goes out as it
    // stands and is left for the parser to refuse.
    const Case cases[] = {
        {{"a", IPCVerb::list, "ignored", true, true, IPCLogStream::stdErr, 7},
         R"({"id":"a","v":1,"verb":"list"})"},
        {{"a", IPCVerb::enable, "x", true, false, IPCLogStream::stdOut, 50},
         R"({"id":"a","label":"x","v":1,"verb":"enable"})"},
        {{"a", IPCVerb::enable, "x", false, true, IPCLogStream::stdOut, 50},
         R"({"force":true,"id":"a","label":"x","v":1,"verb":"enable"})"},
        {{"a", IPCVerb::kickstart, "x", true, true, IPCLogStream::stdOut, 50},
         R"({"id":"a","kill":true,"label":"x","v":1,"verb":"kickstart"})"},
        {{"a", IPCVerb::kickstart, "x", false, false, IPCLogStream::stdOut, 50},
         R"({"id":"a","label":"x","v":1,"verb":"kickstart"})"},
        {{"a", IPCVerb::tail, "x", false, false, IPCLogStream::stdOut, 50},
         R"({"id":"a","label":"x","lines":50,"stream":"stdout","v":1,"verb":"tail"})"},
        {{"a", IPCVerb::tail, "x", false, false, IPCLogStream::stdErr, 3},
         R"({"id":"a","label":"x","lines":3,"stream":"stderr","v":1,"verb":"tail"})"},
        // A verb that needs a label but has none is written without one; the
        // server answers it with "verb status needs a label".
        {{"a", IPCVerb::status, std::nullopt, false, false, IPCLogStream::stdOut, 50},
         R"({"id":"a","v":1,"verb":"status"})"},
        {{"a", IPCVerb::runNow, "dir/x", false, false, IPCLogStream::stdOut, 50},
         R"({"id":"a","label":"dir/x","v":1,"verb":"runNow"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.encoded(), c.line);
    }
}

TEST(IPCRequestEncoding, EncodedRequestsParseBackEqual) {
    for (const IPCVerb verb : kAllIPCVerbs) {
        // Starts from the values the parser fills in for missing fields. A field the encoder
        // leaves out then comes back equal.
        IPCRequest request{"ctl-77", verb, std::nullopt, false, false, IPCLogStream::stdOut, 50};
        if (ipcVerbNeedsLabel(verb)) {
            request.label = "com.example.job";
        }
        // Each flag is set just for the verb that sends it. On another verb the encoder would drop
        // it, the parser would return false, and the final comparison would fail although both
        // sides behaved correctly.
        request.kill = verb == IPCVerb::kickstart;
        request.force = verb == IPCVerb::enable;
        if (verb == IPCVerb::tail) {
            // Neither value is a default, so a stream or line count lost on the way would come
            // back as stdout or 50 and be noticed.
            request.stream = IPCLogStream::stdErr;
            request.lines = 123;
        }
        // Both directions are tested together here. A key spelled the same wrong way in both would
        // pass, which is why the tables above also fix the exact text.
        const IPCParseResult back = IPCCodec::parse(request.encoded());
        ASSERT_TRUE(std::holds_alternative<IPCRequest>(back)) << request.encoded();
        EXPECT_EQ(std::get<IPCRequest>(back), request);
    }
}

TEST(IPCErrorCodes, WordsAndPositionsAreTheProtocols) {
    // The order matters as much as the spelling, since an index in this array is the expected
    // position of the code: badRequest is 0 and internal is 11.
    const char* words[] = {"badRequest",  "tooLarge",     "forbidden",         "rateLimited",
                           "busy",        "timeout",      "unknownLabel",      "invalidState",
                           "unsupported", "nativeLoaded", "launchdUnobserved", "internal"};
    // An assertion and not an expectation, because the loop below indexes words with positions
    // taken from the other list and would read past its end if that list were longer.
    ASSERT_EQ(std::size(words), kAllIPCErrorCodes.size());
    for (std::size_t i = 0; i < kAllIPCErrorCodes.size(); ++i) {
        EXPECT_EQ(rawValue(kAllIPCErrorCodes[i]), words[i]);
        EXPECT_EQ(ipcErrorCodePosition(kAllIPCErrorCodes[i]), static_cast<int>(i));
        // Reads the word back into its code, so the mapping is checked in both directions and two
        // codes cannot share a word.
        EXPECT_EQ(fromRawValue<IPCErrorCode>(words[i]), kAllIPCErrorCodes[i]);
    }
    // An unknown word gives an empty optional and not some default code, so a caller can tell that
    // it was not recognized.
    EXPECT_EQ(fromRawValue<IPCErrorCode>("gone"), std::nullopt);
}

}  // namespace
}  // namespace marnow
