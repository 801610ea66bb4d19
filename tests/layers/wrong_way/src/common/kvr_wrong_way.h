// Fixture for the layer check: a foundation header reaching up into the
// transport. The check must refuse this tree.
#include "src/transport/conn/kvr_conn.h"
