/*
 * Keeps the defaulted constructor and destructors out of line, so users just link to them.
 */
#include "setstore/SetStore.h"

#include "setstore/AWSZezHelper.h"
#include "setstore/ConfZezHelper.h"

SetStore::SetStore() = default;

SetStore::~SetStore() = default;

ConfZezHelper::~ConfZezHelper() = default;

AWSZezHelper::~AWSZezHelper() = default;
