// The two read-only subtitle routes, answered through the application's route table.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tavirel_api/app/app.hpp"
#include "tavirel_api/config/settings.hpp"
#include "tavirel_api/subtitle_effects/subtitle_effect_library.hpp"
#include "tavirel_api/subtitle_templates/subtitle_templates.hpp"

using namespace tavirel_api;
using tavirel_test::TempDir;

namespace {

class SubtitleRoutesTest : public ::testing::Test {
 protected:
  // The fixture builds a whole application whose settings point into the fresh temporary
  // directory. tmp must stay declared above app: members are initialised in declaration order, so
  // the directory exists before create_app reads the settings, and it is removed only after app is
  // destroyed.
  SubtitleRoutesTest() : app(create_app(*tavirel_test::settings_in(tmp.path()))) {}

  TempDir tmp;
  std::unique_ptr<App> app;
};

}  // namespace

TEST_F(SubtitleRoutesTest, TemplatesListsThePublicTemplatesWithTheirContracts) {
  const auto answer = tavirel_test::call(*app, "GET", "/api/subtitle/templates");
  ASSERT_EQ(answer.status, 200) << answer.text;
  const Json& items = answer.body.at("templates");
  // Exactly seven templates are expected, and the first must be the plain canvas template, with
  // the name, renderer and id checked literally.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].at("template_id"), "canvas_plain");
  EXPECT_EQ(items[0].at("name"), "普通 Canvas 字幕");
  EXPECT_EQ(items[0].at("renderer"), "html_canvas");
  std::vector<std::string> ids;
  // Only the ids are collected, so the next check pins the route's ordering to the library's
  // public id list, element by element.
  for (const auto& item : items) ids.push_back(item.at("template_id").get<std::string>());
  EXPECT_EQ(ids, subtitle_templates::public_canvas_subtitle_template_ids());
  // The body is the payload itself, key order and number forms included.
  EXPECT_EQ(answer.text, dump_compact(subtitle_templates::list_subtitle_templates_payload()));
  // The third template's contract carries a director policy, and its max_effect_ratio is compared
  // as the number 0.32.
  EXPECT_EQ(items[2].at("contract").at("director_policy").at("max_effect_ratio"), 0.32);
}

TEST_F(SubtitleRoutesTest, EffectsListsTheWholeCatalogue) {
  const auto answer = tavirel_test::call(*app, "GET", "/api/subtitle/effects");
  ASSERT_EQ(answer.status, 200) << answer.text;
  // The catalogue is expected to hold 103 effects. The text is also compared byte for byte with
  // the compact dump of the library payload.
  EXPECT_EQ(answer.body.at("effects").size(), 103u);
  EXPECT_EQ(answer.text, dump_compact(subtitle_effects::list_subtitle_effects_payload()));
}

TEST_F(SubtitleRoutesTest, OnlyReadsAreAllowed) {
  // Both paths refuse other methods with 405. The POST carries a body of "{}" and is still
  // refused.
  EXPECT_EQ(tavirel_test::call(*app, "POST", "/api/subtitle/templates", "{}").status, 405);
  EXPECT_EQ(tavirel_test::call(*app, "DELETE", "/api/subtitle/effects").status, 405);
}
