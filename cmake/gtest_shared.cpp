// The shared library of GoogleTest and GoogleMock has no code of its own:
// its link takes both archives whole.
