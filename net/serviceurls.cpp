#include "serviceurls.h"
