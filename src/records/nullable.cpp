/*
 * Instantiates CNullable for int, long long and bool.
 */
#include "norvlogger/log_types.h"

template struct CNullable<int>;
template struct CNullable<long long>;
template struct CNullable<bool>;
