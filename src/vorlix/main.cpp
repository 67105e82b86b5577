#include <iostream>

int main() {
    std::cerr << "vorlix: this checker is still being built.\n";
    return 1;
}
