#include <gtest/gtest.h>

#include "tavirel_api/subtitle_scenes/subtitle_segmentation.hpp"

using tavirel_api::Json;
using namespace tavirel_api::subtitle_scenes;
using Phrases = std::vector<std::string>;

namespace {

TEST(SegmentCuePhrases, PunctuationPiecesAndMerging) {
  struct Case {
    const char* text;
    Phrases phrase_first;
    Phrases balanced;
  };
  const Case cases[] = {
      {"你好，世界。", {"你好", "世界"}, {"你好", "世界"}},
      // 8, 11 and 8 characters: no two neighbours fit into 14.
      {"今天我们来聊一聊，怎么把短视频做得更好看，还有字幕怎么排版",
       {"今天我们来聊一聊", "怎么把短视频做得更好看", "还有字幕怎么排版"},
       {"今天我们来聊一聊", "怎么把短视频做得更好看", "还有字幕怎么排版"}},
      // Everything merges into one phrase, which is then cut in half.
      {"好的，我们，开始", {"好的我", "们开始"}, {"好的我", "们开始"}},
      // Four characters or fewer stay whole in phrase-first mode, punctuation included.
      {"好，的", {"好，的"}, {"好", "的"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_cue_phrases(c.text, "phrase_first"), c.phrase_first) << c.text;
    EXPECT_EQ(segment_cue_phrases(c.text, "balanced_split"), c.balanced) << c.text;
  }
}

TEST(SegmentCuePhrases, WordsAndLengthFallback) {
  // No punctuation: jieba's words, merged back into two halves.
  EXPECT_EQ(segment_cue_phrases("我们今天去公园了"), (Phrases{"我们今天", "去公园了"}));
  // Punctuation only: no piece, so the words (or the length fallback) decide.
  EXPECT_EQ(segment_cue_phrases("，。", "phrase_first"), (Phrases{"，。"}));
  EXPECT_EQ(segment_cue_phrases("，。", "balanced_split"), (Phrases{"，", "。"}));
}

TEST(SegmentCuePhrases, WhiteSpaceModesAndEmptyTexts) {
  EXPECT_EQ(segment_cue_phrases("a \t\n\u3000b", "unknown"), (Phrases{"a b"}));
  EXPECT_EQ(segment_cue_phrases("  一段很长的文字，还有标点。", nullptr), (Phrases{"一段很长的文字，还有标点。"}));
  EXPECT_EQ(segment_cue_phrases("长文字", 3), (Phrases{"长文字"}));
  for (const Json& blank : {Json(""), Json(" \u3000\t"), Json(nullptr), Json(false), Json(0)}) {
    EXPECT_TRUE(segment_cue_phrases(blank, "phrase_first").empty()) << blank.dump();
    EXPECT_TRUE(segment_cue_phrases(blank, "balanced_split").empty()) << blank.dump();
  }
  EXPECT_EQ(normalize_phrase_text(Json(12)), "12");
}

TEST(SplitByPunctuation, QuotesAndBreaksAreDropped) {
  EXPECT_EQ(split_by_punctuation("“引用”的话"), (Phrases{"引用", "的话"}));
  // The opening corner bracket is an ordinary character, its closing partner a trailing quote.
  EXPECT_EQ(split_by_punctuation("「注意」"), (Phrases{"「注意"}));
  EXPECT_EQ(split_by_punctuation("don’t"), (Phrases{"don", "t"}));
  EXPECT_EQ(split_by_punctuation(" a b ；c;d:e、f"), (Phrases{"a b", "c", "d", "e", "f"}));
  EXPECT_TRUE(split_by_punctuation("").empty());
}

TEST(BalancePieces, MergesUpToFourteenCharactersWithoutSeparator) {
  EXPECT_EQ(balance_pieces({" a ", "", "b"}), (Phrases{"a", "b"}));
  // Latin words lose their blanks when merged.
  EXPECT_EQ(balance_pieces({"big", "sale", "today", "only", "for", "members"}),
            (Phrases{"bigsaletoday", "onlyformembers"}));
  // A piece longer than 14 characters is a phrase of its own.
  EXPECT_EQ(balance_pieces({"一二三四五六七八九十一二三四五六", "甲", "乙"}),
            (Phrases{"一二三四五六七八九十一二三四五六", "甲乙"}));
  EXPECT_TRUE(balance_pieces({}).empty());
}

TEST(FallbackByLength, CutsLongTextsInHalf) {
  EXPECT_EQ(fallback_by_length("一二三四五六七八九十一二"), (Phrases{"一二三四五六七八九十一二"}));
  EXPECT_EQ(fallback_by_length("一二三四五六七八九十一二三"), (Phrases{"一二三四五六", "七八九十一二三"}));
  EXPECT_EQ(fallback_by_length(""), (Phrases{""}));
  EXPECT_EQ(phrase_first_segments(""), (Phrases{""}));
  EXPECT_EQ(balanced_split_segments(""), (Phrases{""}));
}

}  // namespace
