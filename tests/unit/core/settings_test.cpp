/*
 * Looks settings up by name and checks when the environment replaces the built-in default.
 */
#include "host/core/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/fakes/fake_server.h"

namespace kelvaris {
namespace {

using fakes::ScopedEnv;

TEST(Settings, DefaultsAndEnvironmentOverrides) {
  // Clears any value from the surrounding environment, so the lookup has to fall back to the
  // default.
  ScopedEnv clear_npm("KELVARIS_NPM_REGISTRY_URL", std::nullopt);
  ScopedEnv empty_site("KELVARIS_OPENROUTER_API_URL", "");
  ScopedEnv firebase("KELVARIS_FIREBASE_PROJECT_ID", "test-project-01");
  EXPECT_EQ(get_setting("npm_registry_url"), "https://registry.npmjs.org");
  EXPECT_EQ(get_setting("openrouter_api_url"), "https://openrouter.ai");  // empty: default
  EXPECT_EQ(get_setting("firebase_project_id"), "test-project-01");
  // Only the lengths of these three defaults are compared.
  EXPECT_EQ(get_setting("openai_oauth_client_id").size(), 28u);
  EXPECT_EQ(get_setting("firebase_web_api_key").size(), 39u);
  EXPECT_EQ(get_setting("claude_oauth_client_id").size(), 36u);
  EXPECT_THROW(get_setting("no_such_setting"), std::logic_error);
  // Names are case-sensitive, and an unknown one throws instead of returning an empty string.
  EXPECT_THROW(get_setting("NPM_REGISTRY_URL"), std::logic_error);
}

}  // namespace
}  // namespace kelvaris
