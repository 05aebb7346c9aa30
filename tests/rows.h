// SPDX-License-Identifier: Apache-2.0
// Named rows of a parameterized test: each row's `name` names its test, so
// a failure says which case failed.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qz {

// For INSTANTIATE_TEST_SUITE_P: a row's `name` field, made of letters,
// digits and underscores.
struct RowName {
	template <class Row>
	std::string operator()(const ::testing::TestParamInfo<Row>& info) const
	{
		return info.param.name;
	}
};

}  // namespace qz
