#pragma once
// One automaton over every secret at once (Aho-Corasick): a text is masked in one pass whatever
// the number of secrets and however a secret repeats itself ("0000" in a run of zeros), and a
// stream keeps its place between pieces instead of scanning again what it holds back.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vindo::mcp {

struct SecretMatcher {
    struct Node {
        std::vector<std::pair<unsigned char, std::uint32_t>> next; // sorted by byte
        std::uint32_t fail = 0;
        std::uint32_t depth = 0; // bytes from the root
        // The longest end of the text read so far that more text may still grow into a secret: this
        // node's depth when a secret goes on from here, else that of the first node its failure
        // links reach from which one does. Less than the longest secret's length.
        std::uint32_t open = 0;
        // The longest secret that ends here, this node's own or one its failure links reach; 0 for
        // none.
        std::uint32_t longest_end = 0;
    };
    std::vector<Node> nodes; // nodes[0] is the root
};

// Empty secrets are left out.
std::shared_ptr<const SecretMatcher> build_secret_matcher(const std::vector<std::string>& secrets);

// Where a masked stream stands: the matcher's node after the last byte received, the stream
// position of the first byte not yet released, and the covered stretches (merged where they
// overlap, in order) not yet wholly released. A stretch that begins before `base` has had its
// replacement written.
struct MaskPlace {
    std::uint32_t node = 0;
    std::uint64_t base = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> stretches;
};

// Appends `piece` to `pending` (the bytes received and not yet released) and releases what no
// later byte can change: each stretch covered by secrets as one `replacement` (occurrences that
// overlap, or one inside another, make one stretch; secrets side by side make one each), the rest
// as it came. Unless `final`, what may still begin a secret is held back, at most the longest
// secret's length less one byte (and a character cut at the end, until its remaining bytes come);
// `final` releases everything and starts the place afresh. Time is linear in the bytes received.
std::string mask_stream(const SecretMatcher& matcher, MaskPlace& place, std::string& pending, std::string_view piece,
    std::string_view replacement, bool final);

} // namespace vindo::mcp
