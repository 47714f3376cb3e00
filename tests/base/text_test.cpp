// tests of the module come with it
