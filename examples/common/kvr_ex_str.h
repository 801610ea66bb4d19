// String building for the example programs. One append per piece: g++ 12 at
// -O3 warns falsely (-Wrestrict) on "literal" + std::string chains.
#ifndef KVR_EXAMPLES_COMMON_STR_H
#define KVR_EXAMPLES_COMMON_STR_H

#include <initializer_list>
#include <string>
#include <string_view>

namespace kvr_ex {

inline std::string concat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view p : parts) {
        out.append(p);
    }
    return out;
}

}  // namespace kvr_ex

#endif
