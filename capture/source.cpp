#include "capture/channel.h"
