#include "pkg/ml/mlCommon.h"
