// The live progress display of --progress.
#include "cmd/cmd.h"

namespace zorvex::cmd {

// Until the terminal display is in, --progress shows the periodic statistics instead.
StopFunc startProgress() { return StartStats(); }

}  // namespace zorvex::cmd
