#pragma once

// The panel's own text table lives in namespace lcp: libbasis has a key/value Dictionary of its
// own in the global namespace and paneld links both.
namespace lcp {
class Dictionary;
} // namespace lcp
