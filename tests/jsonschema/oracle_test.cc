// Tests land with the next change.
