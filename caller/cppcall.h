// Runs the EEMD library on a synthetic cosine signal.
#ifndef GEOMODES_CALLER_CPPCALL_H
#define GEOMODES_CALLER_CPPCALL_H

class Caller {
  public:
    // Builds a 40-sample cosine signal, prints it and decomposes it with
    // eemd_ (noise ratio 0.2, 100 trials, 10 modes, seed 3471). The
    // decomposition is not kept. A failed allocation throws std::bad_alloc.
    void call();

    // Prints "len = <length>", then "elem[<i>] = <value>" for each value, to
    // standard output.
    void printData(float* values, int length);
};

#endif
