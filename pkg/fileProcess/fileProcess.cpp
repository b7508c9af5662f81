#include "pkg/fileProcess/fileProcess.h"
