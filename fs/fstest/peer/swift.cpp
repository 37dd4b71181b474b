#include "fs/fstest/peer/swift.h"

namespace zorvex::fstest::peer {

SwiftNode::~SwiftNode() = default;
Result<std::shared_ptr<SwiftNode>> SwiftNode::Start(SwiftOptions) { return errors::New("swift node: not available yet"); }
Result<std::shared_ptr<SwiftNode>> SwiftNode::Attach(const std::string&) { return errors::New("swift node: not available yet"); }
Error SwiftNode::RunContainerUpdater() const { return errors::New("swift node: not available yet"); }
Result<std::string> SwiftNode::SwiftCLI(const std::vector<std::string>&) const { return errors::New("swift node: not available yet"); }
Result<std::string> SwiftNode::PlainSwiftCLI(const std::vector<std::string>&) const { return errors::New("swift node: not available yet"); }
Result<std::string> SwiftNode::SwiftCLI(const SwiftAccount&, const std::vector<std::string>&) const { return errors::New("swift node: not available yet"); }
std::vector<std::string> SwiftNode::CLIEnv(bool) const { return {}; }
Result<SwiftAccount> SwiftNode::LeaseAccount() const { return errors::New("swift node: not available yet"); }
std::string UniqueName(const std::string& prefix) { return prefix; }
Result<std::shared_ptr<SwiftNode>> SharedSwiftNode() { return errors::New("swift node: not available yet"); }
std::string SwiftNodeScript() { return ZORVEX_SWIFT_NODE_SCRIPT; }

}  // namespace zorvex::fstest::peer
