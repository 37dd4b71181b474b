#include "backend/drive/standin/standin.h"
