#include "qov/common/QovDevModel.h"

#include <gtest/gtest.h>

#include <string>

TEST(QovDevModel, EveryModelFindsItsTypeInAnyLetterCase) {
  for (int32_t type = 1; type < DRUMLT_E_QOV_DEV_TYPE_COUNT; ++type) {
    std::string model = QovDevTypeModel(type);
    if (model.empty()) continue;
    EXPECT_EQ(QovDevModelToType(model.c_str(), -1), type) << model;
    std::string upper = model, lower = model;
    for (auto& c : upper) c = char(toupper(c));
    for (auto& c : lower) c = char(tolower(c));
    EXPECT_EQ(QovDevModelToType(upper.c_str(), -1), type) << upper;
    EXPECT_EQ(QovDevModelToType(lower.data(), int32_t(lower.size())), type) << lower;
  }
}

TEST(QovDevModel, OneCharacterMoreFindsNothingUnlessThatNameIsARow) {
  // "Chorvel C1" is a prefix of "Chorvel C1 Plus": both are found, the texts in between are not.
  EXPECT_EQ(QovDevModelToType("Chorvel C1", -1), 1);
  EXPECT_EQ(QovDevModelToType("Chorvel C1 Plus", -1), 2);
  EXPECT_EQ(QovDevModelToType("Chorvel C1 ", -1), 0);
  EXPECT_EQ(QovDevModelToType("Chorvel C1x", -1), 0);
  EXPECT_EQ(QovDevModelToType("Chorvel C", -1), 0);
  EXPECT_EQ(QovDevModelToType("Chorvel C1 Plus!", -1), 0);
  // The length bounds the name: the rest of the buffer is not read.
  EXPECT_EQ(QovDevModelToType("Chorvel C1 Plus", 10), 1);
}

TEST(QovDevModel, EmptyNameFindsAnEmptyRowAndUnknownTypesHaveEmptyTexts) {
  int32_t t = QovDevModelToType("", -1);
  EXPECT_TRUE(t == 0 || t == 6) << t;
  EXPECT_EQ(QovDevModelToType(nullptr, -1), 0);
  EXPECT_STREQ(QovDevTypeModel(6), "");
  EXPECT_STREQ(QovDevTypeModel(33), "");
  EXPECT_STREQ(QovDevTypeKind(-1), "");
  EXPECT_STRNE(QovDevTypeKind(9), "");
}
