// bisect.h -- the engine's one binary search over positions.

#ifndef DV7_BISECT_H
#define DV7_BISECT_H

// The first position in [low, high) for which before(position) is false, or high when
// there is none.  before must hold on a leading run of the range and nowhere after it
// (the range is ordered by what before tests); the probes are then irrelevant to the
// answer.  Probes go to low + (high - low) / 2 of the remaining range, in this order,
// so that a caller whose order is not perfect (NaN values) still gets the same answer
// every time.
template <typename Before>
int f7_LowerBound(int low, int high, Before before) {
  while (low < high) {
    int mid = low + (high - low) / 2;
    if (before(mid))
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

#endif  // DV7_BISECT_H
