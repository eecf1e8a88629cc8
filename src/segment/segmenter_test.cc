/*
 * Checks the segmenter's cuts, tags and entry numbers, and beneath them the UTF-8 decoders, the
 * symbol numbering and the dictionary trie. Texts go through tag(), a wrapper over the shared
 * instance. The words that come back are views of the text, so expect_covers can check them by
 * address, while pairs copies them for comparison by content. Fixed cases state exact results,
 * whereas random and cut-off texts are held to the covering rule alone. The entry test works out
 * through in_dictionary which words should carry a number, and the last two tests pin the layout
 * the cutter's range comparisons and trie walk rely on.
 */
#include "segment/segmenter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "segment/dict_data.h"
#include "segment/utf8.h"

namespace quarnel_segment {
namespace {

using namespace std::string_literals;

// The result holds slices of `text`, so the caller's buffer must outlive it and stay unchanged.
std::vector<TaggedWord> tag(std::string_view text) {
  std::vector<TaggedWord> out;
  Segmenter::standard().tag(text, out);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies words and tags into owned strings, so the result no longer depends on the text's buffer
// and == compares contents. The entry number is dropped here and has a test of its own.
Pairs pairs(const std::vector<TaggedWord>& words) {
  Pairs p;
  for (const auto& w : words) p.emplace_back(std::string(w.word), std::string(w.tag));
  return p;
}

// The words cover the text exactly, in order, each non-empty and a slice of it.
void expect_covers(std::string_view text, const std::vector<TaggedWord>& words) {
  // `pos` is the byte where the next word must begin. The ASSERTs below return from this helper
  // alone, so the calling test goes on after a failure.
  size_t pos = 0;
  for (const auto& w : words) {
    ASSERT_FALSE(w.word.empty());
    ASSERT_FALSE(w.tag.empty());
    // This compares addresses, not characters: a copy with equal bytes fails, and so does a gap or
    // an overlap with the word before.
    ASSERT_EQ(w.word.data(), text.data() + pos);
    pos += w.word.size();
  }
  // Catches a tail left uncut. For an empty text the loop does not run and 0 equals 0.
  EXPECT_EQ(pos, text.size());
}

struct Case {
  std::string name;
  // Built from literals with the s suffix, which keep their full length, so the \000 in
  // ControlCharacters does not end the text early.
  std::string text;
  // The whole list, in order. In DecimalsAndPercent, "1.2.3" gives "1.2", ".", "3", because the
  // letters-digits rule takes one dot with digits and then stops; "5." gives up its dot because no
  // digit follows it.
  Pairs expected;
};

// Expected cuts and tags taken once from the reference: jieba 0.42.1,
// jieba.lcut(text, HMM=True), each word tagged from jieba's dict.txt or else
// "x" (no ASCII letter or digit), "m" (only digits among them) or "eng".
// Whitespace and control characters are written as octal escapes.
const Case kCases[] = {
    {"PlainSentence"s,
     "我爱北京天安门"s,
     {{"我"s, "r"s}, {"爱"s, "v"s}, {"北京"s, "ns"s}, {"天安门"s, "ns"s}}},
    {"UnknownWordsByHmm"s,
     "他来到了网易杭研大厦"s,
     {{"他"s, "r"s},
      {"来到"s, "v"s},
      {"了"s, "ul"s},
      {"网易"s, "n"s},
      {"杭研"s, "x"s},
      {"大厦"s, "n"s}}},
    {"AsciiMixedIntoChinese"s,
     "我用iPhone15拍照，用Python3写代码，AT&T和C++都是词"s,
     {{"我用"s, "x"s},
      {"iPhone15"s, "eng"s},
      {"拍照"s, "v"s},
      {"，"s, "x"s},
      {"用"s, "p"s},
      {"Python3"s, "eng"s},
      {"写"s, "v"s},
      {"代码"s, "n"s},
      {"，"s, "x"s},
      {"AT&T"s, "nz"s},
      {"和"s, "c"s},
      {"C++"s, "nz"s},
      {"都"s, "d"s},
      {"是"s, "v"s},
      {"词"s, "n"s}}},
    {"DictionaryWordsWithAscii"s,
     "B超和T恤，AA制，IC卡，a+b=c，x-y_z.w"s,
     {{"B超"s, "n"s},  {"和"s, "c"s}, {"T恤"s, "n"s}, {"，"s, "x"s}, {"AA制"s, "n"s}, {"，"s, "x"s},
      {"IC卡"s, "n"s}, {"，"s, "x"s}, {"a"s, "eng"s}, {"+"s, "x"s},  {"b"s, "eng"s},  {"="s, "x"s},
      {"c"s, "eng"s},  {"，"s, "x"s}, {"x"s, "eng"s}, {"-"s, "x"s},  {"y"s, "eng"s},  {"_"s, "x"s},
      {"z"s, "eng"s},  {"."s, "x"s},  {"w"s, "eng"s}}},
    {"DecimalsAndPercent"s,
     "GDP增长7.5%，利率3.25%，版本1.2.3，100%纯度，5.和.5"s,
     {{"GDP"s, "eng"s}, {"增长"s, "v"s}, {"7.5%"s, "m"s}, {"，"s, "x"s},   {"利率"s, "n"s},
      {"3.25%"s, "m"s}, {"，"s, "x"s},   {"版本"s, "n"s}, {"1.2"s, "m"s},  {"."s, "x"s},
      {"3"s, "m"s},     {"，"s, "x"s},   {"100%"s, "m"s}, {"纯度"s, "n"s}, {"，"s, "x"s},
      {"5"s, "m"s},     {"."s, "x"s},    {"和"s, "c"s},   {"."s, "x"s},    {"5"s, "m"s}}},
    {"FullWidthForms"s,
     "ＡＢＣ全角字母，１２３全角数字（括号）！？"s,
     {{"Ａ"s, "x"s},
      {"Ｂ"s, "x"s},
      {"Ｃ"s, "x"s},
      {"全角字"s, "n"s},
      {"母"s, "n"s},
      {"，"s, "x"s},
      {"１"s, "x"s},
      {"２"s, "x"s},
      {"３"s, "x"s},
      {"全角"s, "n"s},
      {"数字"s, "n"s},
      {"（"s, "x"s},
      {"括号"s, "n"s},
      {"）"s, "x"s},
      {"！"s, "x"s},
      {"？"s, "x"s}}},
    {"Whitespace"s,
     "中文\343\200\200全角\302\240不换行\342\200\203em\342\200\213零宽\011制表\013\014\034\302\205\342\200\250\342\201\237"s,
     {{"中文"s, "nz"s},
      {"\343\200\200"s, "x"s},
      {"全角"s, "n"s},
      {"\302\240"s, "x"s},
      {"不"s, "d"s},
      {"换行"s, "v"s},
      {"\342\200\203"s, "x"s},
      {"em"s, "eng"s},
      {"\342\200\213"s, "x"s},
      {"零宽"s, "x"s},
      {"\011"s, "x"s},
      {"制表"s, "n"s},
      {"\013"s, "x"s},
      {"\014"s, "x"s},
      {"\034"s, "x"s},
      {"\302\205"s, "x"s},
      {"\342\200\250"s, "x"s},
      {"\342\201\237"s, "x"s}}},
    {"LineEnds"s,
     "行尾\015\012\015\012\015\015\012\012\015结束"s,
     {{"行尾"s, "n"s},
      {"\015\012"s, "x"s},
      {"\015\012"s, "x"s},
      {"\015"s, "x"s},
      {"\015\012"s, "x"s},
      {"\012"s, "x"s},
      {"\015"s, "x"s},
      {"结束"s, "v"s}}},
    {"BeyondTheBmp"s,
     "今天天气很好😀我们去公园🌳𠀀𠀁𪚥是扩展字"s,
     {{"今天天气"s, "i"s},
      {"很"s, "zg"s},
      {"好"s, "a"s},
      {"😀"s, "x"s},
      {"我们"s, "r"s},
      {"去"s, "v"s},
      {"公园"s, "n"s},
      {"🌳"s, "x"s},
      {"𠀀"s, "x"s},
      {"𠀁"s, "x"s},
      {"𪚥"s, "x"s},
      {"是"s, "v"s},
      {"扩展"s, "v"s},
      {"字"s, "n"s}}},
    {"ControlCharacters"s,
     "控制\000字符\001和\007响铃\033转义\177删除"s,
     {{"控制"s, "v"s},
      {"\000"s, "x"s},
      {"字符"s, "n"s},
      {"\001"s, "x"s},
      {"和"s, "c"s},
      {"\007"s, "x"s},
      {"响铃"s, "n"s},
      {"\033"s, "x"s},
      {"转义"s, "v"s},
      {"\177"s, "x"s},
      {"删除"s, "v"s}}},
    {"TraditionalCharacters"s,
     "這是繁體中文，臺灣與香港使用繁體字"s,
     {{"這是"s, "x"s},
      {"繁體"s, "x"s},
      {"中文"s, "nz"s},
      {"，"s, "x"s},
      {"臺"s, "zg"s},
      {"灣與"s, "x"s},
      {"香港"s, "ns"s},
      {"使用"s, "v"s},
      {"繁體"s, "x"s},
      {"字"s, "n"s}}},
    {"RangeEnds"s,
     "一鿕鿖鿿㐀边界"s,
     {{"一"s, "m"s},
      {"鿕"s, "x"s},
      {"鿖"s, "x"s},
      {"鿿"s, "x"s},
      {"㐀"s, "x"s},
      {"边界"s, "n"s}}},
    {"CharactersWithoutEmissions"s,
     "鿐鿑鿒鿓鿔测试鿍鿎"s,
     {{"鿐"s, "x"s},
      {"鿑"s, "x"s},
      {"鿒"s, "x"s},
      {"鿓"s, "x"s},
      {"鿔"s, "x"s},
      {"测试"s, "vn"s},
      {"鿍"s, "x"s},
      {"鿎"s, "x"s}}},
    {"AmbiguousRoute"s,
     "结婚的和尚未结婚的，工信处女干事每月经过下属科室"s,
     {{"结婚"s, "v"s},
      {"的"s, "uj"s},
      {"和"s, "c"s},
      {"尚未"s, "d"s},
      {"结婚"s, "v"s},
      {"的"s, "uj"s},
      {"，"s, "x"s},
      {"工信处"s, "n"s},
      {"女干事"s, "n"s},
      {"每月"s, "r"s},
      {"经过"s, "p"s},
      {"下属"s, "v"s},
      {"科室"s, "n"s}}},
    {"RunThatIsAWord"s,
     "+#&._%-混合+#&._%-符号"s,
     {{"+#&._%-"s, "x"s}, {"混合"s, "vn"s}, {"+#&._%-"s, "x"s}, {"符号"s, "n"s}}},
};

// All cases run in one test. A mismatch is reported under the case's name and the loop goes on to
// the next case.
TEST(Segmenter, MatchesReferenceOnTrickyTexts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto words = tag(c.text);
    expect_covers(c.text, words);
    EXPECT_EQ(pairs(words), c.expected);
  }
}

TEST(Segmenter, EmptyTextGivesNoWords) { EXPECT_TRUE(tag("").empty()); }

TEST(Segmenter, AppendsToWhatIsThere) {
  std::vector<TaggedWord> out;
  Segmenter::standard().tag("北京", out);
  Segmenter::standard().tag("北京", out);
  // Must stop the test on failure, since out[1] is read next. Size 2 also shows that the second
  // call did not clear the first call's word.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].word, "北京");
  EXPECT_EQ(out[1].tag, "ns");
}

TEST(Segmenter, StandardIsOneInstance) {
  EXPECT_EQ(&Segmenter::standard(), &Segmenter::standard());
}

// The literal is split before "a" because a hex escape takes in all hex digits that follow it:
// \xB8a would be read as one escape.
TEST(Segmenter, EachInvalidByteIsAWordTaggedX) {
  // A lone continuation byte, a truncated 3-byte sequence, an overlong "/",
  // a UTF-16 surrogate, a code point above U+10FFFF, and 0xFF.
  const std::string text =
      "中\x80国\xE4\xB8"
      "a\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xFF";
  const auto words = tag(text);
  expect_covers(text, words);
  // Three characters and thirteen stray bytes make 16 words. The \x80 between 中 and 国 ends the
  // block, so the two are looked up apart and each gets its own tag. \xE4\xB8 lacks its third
  // byte, so it gives two words rather than one.
  const Pairs expected = {{"中", "f"},   {"\x80", "x"}, {"国", "n"},   {"\xE4", "x"},
                          {"\xB8", "x"}, {"a", "eng"},  {"\xC0", "x"}, {"\xAF", "x"},
                          {"\xED", "x"}, {"\xA0", "x"}, {"\x80", "x"}, {"\xF4", "x"},
                          {"\x90", "x"}, {"\x80", "x"}, {"\x80", "x"}, {"\xFF", "x"}};
  EXPECT_EQ(pairs(words), expected);
}

TEST(Segmenter, TruncatedSequenceAtTheEndDoesNotReadPastIt) {
  // The views end exactly at the text's end; the byte after is never a word.
  const std::string buffer = "北京\xE5\x8C\x97";  // 北京 then 北
  // Runs from the empty view to the whole buffer, 0 to 9 bytes. At 8 the view ends in \xE5\x8C
  // while the \x97 that would complete 北 lies just outside. A cutter that read it would return a
  // three-byte word, and the covered length would be 9 instead of 8.
  for (size_t cut = 0; cut <= buffer.size(); ++cut) {
    std::string_view text(buffer.data(), cut);
    expect_covers(text, tag(text));
  }
}

TEST(Segmenter, AnyBytesAreCoveredExactly) {
  // The seed is fixed, so a failing round builds the same text on the next run.
  std::mt19937 rng(12345);
  // Bytes weighted towards UTF-8 lead and continuation bytes, CJK and ASCII.
  const std::string pieces[] = {"中",
                                "国",
                                "人",
                                "的",
                                "\xE4",
                                "\xB8",
                                "\x80",
                                "\xBF",
                                "\xF0",
                                "a",
                                "1",
                                ".",
                                "%",
                                "-",
                                "\r",
                                "\n",
                                " ",
                                "\xE3\x80\x80",
                                "\xF0\x9F\x98\x80",
                                "\xFF",
                                "\xC3",
                                "\xA9",
                                "\xED\xA0\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // 0 to 39 pieces, so empty texts occur too.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // About one step in four adds a raw byte. The others take a piece, which lets valid
      // characters, cut-off sequences and line ends meet in many orders.
      if (rng() % 4 == 0)
        text.push_back(static_cast<char>(rng() & 0xFF));
      else
        text += pieces[rng() % std::size(pieces)];
    }
    SCOPED_TRACE(round);
    // No particular cut is expected here, just that the words join up to the text without loss or
    // overlap.
    expect_covers(text, tag(text));
  }
}

TEST(Segmenter, DecodesStrictUtf8) {
  auto dec = [](std::string_view s) {
    return decode_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(dec("A").cp, 0x41u);
  EXPECT_EQ(dec("\xC2\xA0").cp, 0xA0u);
  EXPECT_EQ(dec("\xE4\xB8\x80").cp, 0x4E00u);
  EXPECT_EQ(dec("\xF0\x9F\x98\x80").cp, 0x1F600u);
  EXPECT_EQ(dec("\xF4\x8F\xBF\xBF").cp, 0x10FFFFu);
  // Most of these sit just past a limit. \xE0\x9F\xBF would be U+07FF, which fits in two bytes,
  // and \xF0\x8F\xBF\xBF would be U+FFFF, which fits in three. \xF4\x90\x80\x80 would be U+110000,
  // one above the highest code point. The last two end too early.
  for (std::string_view bad :
       {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80", "\xE4\xB8", "\xC3"}) {
    const Utf8Unit u = dec(bad);
    EXPECT_EQ(u.cp, kInvalidUnit) << bad.size();
    // The length is 1 however long the bad sequence is, so a caller steps over a single byte and
    // tries again at the next. That is how each invalid byte becomes its own word.
    EXPECT_EQ(u.len, 1u);
  }
}

TEST(Segmenter, FastDecodingAgreesWithStrictDecoding) {
  // Every lead and second byte, third bytes at the edges of the continuation
  // range, and texts that end after one, two or three bytes.
  for (int b0 = 0; b0 < 256; ++b0) {
    for (int b1 = 0; b1 < 256; ++b1) {
      for (int b2 : {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF}) {
        const unsigned char text[3] = {static_cast<unsigned char>(b0),
                                       static_cast<unsigned char>(b1),
                                       static_cast<unsigned char>(b2)};
        // All three bytes stay in the array, but the decoder is told of just n. For E4 B8 80 the
        // answer is U+4E00 at n = 3 and invalid with length 1 at n = 2, so a fast path that looks
        // beyond n shows up as a difference.
        for (size_t n = 1; n <= 3; ++n) {
          const Utf8Unit fast = decode_utf8_fast(text, n);
          const Utf8Unit strict = decode_utf8(text, n);
          // ASSERT ends the test at the first difference; with over a million combinations, EXPECT
          // could flood the log.
          ASSERT_EQ(fast.cp, strict.cp) << b0 << " " << b1 << " " << b2 << " " << n;
          ASSERT_EQ(fast.len, strict.len) << b0 << " " << b1 << " " << b2 << " " << n;
        }
      }
    }
  }
}

TEST(Segmenter, LongTextsAndManyThreadsAgree) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "他来到了网易杭研大厦，GDP增长7.5%\r\n";
  // Cut on this thread first, so the shared instance already exists when the threads start and
  // what they exercise together is the cutting.
  const auto expected = pairs(tag(text));
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes its own element, and the vector does not move
  // meanwhile.
  std::vector<Pairs> results(4);
  // `t` is captured by value because the loop changes it while threads run. The text is shared by
  // reference and nobody writes to it.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = pairs(tag(text)); });
  // The results may be read only after the joins.
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

// Whether `word` is a word of the dictionary, walked down the trie.
bool in_dictionary(std::string_view word) {
  // Uses the strict decoder and the trie directly, not the segmenter's lookup, so the entry test
  // has a second source to compare with.
  const DictData& d = DictData::embedded();
  const auto* p = reinterpret_cast<const unsigned char*>(word.data());
  DictData::Node node{0};
  for (size_t at = 0; at < word.size();) {
    const Utf8Unit u = decode_utf8(p + at, word.size() - at);
    const int32_t sym = u.cp == kInvalidUnit ? -1 : symbol_of(u.cp);
    if (sym < 0) return false;
    // The first symbol is looked up at the root, later ones below the node reached so far.
    node = at == 0 ? d.root_child(sym) : d.child(node, sym);
    // Leaving here keeps an empty node from being used as the parent of the next step.
    if (!node) return false;
    at += u.len;
  }
  // Reaching a node proves just a prefix: 北京大学出 has a node but is not a word.
  return node.is_word();
}

TEST(Segmenter, EntriesNameTheWordsThatHaveThem) {
  // Dictionary words through the route, one-character words gathered and
  // cut again, words of the hidden Markov model, letters and digits,
  // punctuation, a line end and invalid bytes, each text twice.
  std::string text;
  for (const Case& c : kCases) text += c.text;
  text += "他来到了网易杭研大厦，GDP增长7.5%。\r\n北京大学出版社，北京。\xFF\xE4\xB8";
  // With each text present twice, words recur and the maps below have something to compare. The
  // cut-off \xE4\xB8 at the seam stays invalid, as the first byte of 我 does not continue it. The
  // words point into `text`, so it must not change from here on.
  text += text;
  const auto words = tag(text);
  expect_covers(text, words);
  // One map for each direction: a number stands for one word and tag, and a word has one number.
  std::map<uint32_t, std::pair<std::string_view, std::string_view>> word_of;
  std::map<std::string_view, uint32_t> entry_of;
  size_t with = 0;
  for (const TaggedWord& w : words) {
    const Utf8Unit u =
        decode_utf8(reinterpret_cast<const unsigned char*>(w.word.data()), w.word.size());
    // Decodes the first character and asks whether it is the whole word. "\r\n" fails on length (1
    // against 2) and 😀 on the plane limit. A character of the block alphabet, such as "a", fails
    // on symbol_of, because it gets a number only as a dictionary word.
    const bool one_plane_char = u.len == w.word.size() && u.cp < 0x10000 && symbol_of(u.cp) < 0;
    SCOPED_TRACE(std::string(w.word) + "/" + std::string(w.tag));
    // Holds both ways: a missing number fails, and so does a number on a word that should have
    // none.
    EXPECT_EQ(w.entry != kNoEntry, in_dictionary(w.word) || one_plane_char);
    if (w.entry == kNoEntry) continue;
    ++with;
    EXPECT_LT(w.entry, Segmenter::standard().entries());
    // try_emplace keeps the first word seen under a number, so a later word with that number is
    // compared with the first.
    const auto [at, fresh] = word_of.try_emplace(w.entry, w.word, w.tag);
    EXPECT_EQ(at->second.first, w.word);
    EXPECT_EQ(at->second.second, w.tag);
    EXPECT_EQ(entry_of.try_emplace(w.word, w.entry).first->second, w.entry);
  }
  // Keeps the checks above from passing on almost nothing: more than half the words must have
  // carried a number.
  EXPECT_GT(with, words.size() / 2);
  for (const char* word : {"北京", "，", "北京大学出版社", "我"})
    EXPECT_TRUE(entry_of.count(word)) << word;
  // Words made by the hidden Markov model and by the letters-digits rule, then a two-character
  // line end and an invalid byte.
  for (const char* word : {"杭研", "GDP", "7.5%", "\r\n", "\xFF"}) {
    bool seen = false;
    for (const TaggedWord& w : words) {
      if (w.word != word) continue;
      seen = true;
      EXPECT_EQ(w.entry, kNoEntry) << word;
    }
    // Without this, a word that never came up would pass the loop unchecked.
    EXPECT_TRUE(seen) << word;
  }
}

// The cutter tells character classes apart by comparing symbols with the range starts, so the ends
// of the ranges matter. U+9FD5 - U+4E00 is 20949, which makes kHanCount 20950. 'z' is 51 after
// 'A', as the 26 capitals come before the 26 small letters.
TEST(DictData, SymbolsCoverTheBlockAlphabet) {
  EXPECT_EQ(symbol_of(0x4E00), 0);
  EXPECT_EQ(symbol_of(0x9FD5), kHanCount - 1);
  EXPECT_EQ(symbol_of(0x9FD6), -1);
  EXPECT_EQ(symbol_of(0x4DFF), -1);
  EXPECT_EQ(symbol_of('0'), kDigitSymbols);
  EXPECT_EQ(symbol_of('A'), kLetterSymbols);
  EXPECT_EQ(symbol_of('z'), kLetterSymbols + 51);
  EXPECT_EQ(symbol_of('-'), kSymbolCount - 1);
  // None of these may have a symbol, or they would join blocks instead of coming out as words of
  // their own.
  for (char c : std::string_view(" \t\r\n,;!?@$^*()=/\\'\"~`[]{}<>|:"))
    EXPECT_EQ(symbol_of(c), -1) << c;
}

TEST(DictData, HoldsTheStandardDictionary) {
  const DictData& d = DictData::embedded();
  // Every node but the root is a prefix of some word; 349,044 words (all but
  // one, whose first character is outside the block alphabet) end at one.
  size_t nodes = 0, words = 0;
  // First the nodes directly below the root, one possible per symbol; the loop over the entries
  // counts the deeper ones. Each bool adds 0 or 1.
  for (int32_t sym = 0; sym < kSymbolCount; ++sym) {
    const DictData::Node n = d.root_child(sym);
    nodes += static_cast<bool>(n);
    words += n.is_word();
    if (n) {
      EXPECT_EQ(n.symbol(), sym);
    }
  }
  for (uint32_t i = 0; i < d.entry_count(); ++i) {
    const DictData::Node n = d.entry_at(i);
    nodes += static_cast<bool>(n);
    words += n.is_word();
  }
  // The 1 is the root, which neither loop visits.
  EXPECT_EQ(nodes + 1, d.node_count());
  EXPECT_EQ(words, 349044u);
  const DictData::Node bei = d.root_child(symbol_of(0x5317));  // 北
  ASSERT_TRUE(bei);
  const DictData::Node beijing = d.child(bei, symbol_of(0x4EAC));  // 京
  ASSERT_TRUE(beijing);
  EXPECT_EQ(d.tag_name(beijing.tag()), "ns");
  // Scores follow the frequencies: 北京 34488, 北 17860.
  EXPECT_GT(d.word_score(beijing), d.word_score(bei));
  // A route adds up the scores of its words, so a score below zero makes taking a word cost
  // something.
  EXPECT_LT(d.word_score(beijing), 0.0);
  const DictData::Node daxue = d.child(d.child(beijing, symbol_of(0x5927)), symbol_of(0x5B66));
  ASSERT_TRUE(daxue);  // 北京大学
  EXPECT_EQ(daxue.symbol(), symbol_of(0x5B66));
  EXPECT_EQ(d.tag_name(daxue.tag()), "nt");
  EXPECT_FALSE(d.child(beijing, symbol_of(0x4E00)));             // 北京一: no such prefix
  const DictData::Node chu = d.child(daxue, symbol_of(0x51FA));  // 北京大学出, of 北京大学出版社
  ASSERT_TRUE(chu);
  // A node that is no word lets the route walk on to 北京大学出版社 without recording an end here.
  EXPECT_FALSE(chu.is_word());
  // The three tags given to words the dictionary lacks; they must be present in its tag table.
  EXPECT_EQ(d.tag_name(d.tag_x()), "x");
  EXPECT_EQ(d.tag_name(d.tag_m()), "m");
  EXPECT_EQ(d.tag_name(d.tag_eng()), "eng");
}

}  // namespace
}  // namespace quarnel_segment
