#pragma once

class TTurb;
class TpH_D;

// Service read-out of the two TriOS ModBus sensors: asks each for its identity, sets and reads
// back its clock and description, and prints every setting and reading on standard output,
// one labelled line each. A null pointer skips that sensor. Changes the sensors: their clocks
// and descriptions, and it leaves the turbidity sensor in self-triggered measuring. Blocks for
// the bus exchanges and for 9 s of waits; runs in the thread that owns the bus.
void TestTriosModBusSensors(TTurb* turbidity, TpH_D* ph);
