// SPDX-License-Identifier: Apache-2.0
// The fixture the simulated board's own tests share: a stock board per
// test, installed as the platform, that leaves no descriptor open.
#pragma once

#include "sim_fixture.h"

namespace qz::sim {

class BoardStateTest : public SimTest {};

}  // namespace qz::sim
