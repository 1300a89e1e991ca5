/*
 * Walks two paths in step, one component at a time.
 */
#include "sandbox/path_order.hpp"

namespace vindo {

bool path_less(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '/')
            ++i;
        while (j < b.size() && b[j] == '/')
            ++j;
        // Equal so far: "/a" is less than "/a/b", while "/a" and "/a/" tie.
        if (i >= a.size() || j >= b.size())
            return i >= a.size() && j < b.size();
        std::size_t ie = a.find('/', i), je = b.find('/', j);
        if (ie == std::string::npos)
            ie = a.size();
        if (je == std::string::npos)
            je = b.size();
        // Comparing whole strings would put "/a-b" before "/a/b", as '-' sorts below '/'.
        int c = a.compare(i, ie - i, b, j, je - j);
        if (c != 0)
            return c < 0;
        i = ie;
        j = je;
    }
}

} // namespace vindo
