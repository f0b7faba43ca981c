// Access to a transfer endpoint's socket for the other modules of the PSD library (the PSD
// handle tunes the receive buffer of its receive endpoint).
#ifndef VAMCXFER_INTERNAL_H
#define VAMCXFER_INTERNAL_H

// The socket of an endpoint made by vamcxfer_openTx or vamcxfer_openRx; -1 for null.
int vamcxferi_socket(const void *vamcxfer);

#endif  // VAMCXFER_INTERNAL_H
