/*
 * Exits with whatever vindo::program_entry returns for the unchanged arguments.
 */
#include "service.hpp"

int main(int argc, char** argv)
{
    return vindo::program_entry(argc, argv);
}
