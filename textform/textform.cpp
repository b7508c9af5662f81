#include "textform/textform.h"
