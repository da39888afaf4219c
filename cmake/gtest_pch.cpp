// The precompiled header of the GoogleTest programs is made from this.
