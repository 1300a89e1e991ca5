#pragma once
// Spend recording and family spend live with the prices (engine/accounting.hpp); kept for the
// modules that include them from here.

#include "engine/accounting.hpp"
