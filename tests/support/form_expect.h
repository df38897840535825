#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/form.h"

namespace testing_support {

// What a form should hold: per key its value, or nullopt for "absent".
using FormExpect = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline void expectFields(const http::Form& form, const FormExpect& expect) {
  for (const auto& [key, value] : expect) {
    SCOPED_TRACE("key \"" + key + "\"");
    std::optional<std::string_view> got = form.find(key);
    if (!value) {
      EXPECT_FALSE(got.has_value()) << "unexpected value \"" << *got << "\"";
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *value);
    }
  }
}

}  // namespace testing_support
