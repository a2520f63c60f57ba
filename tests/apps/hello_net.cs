// A .NET program for run mode: prints its arguments, one a line, and exits with 3.
// Built twice: for any CPU (C#'s default) and for x64 only.
public static class HelloNet {
  public static int Main(string[] args) {
    System.Console.WriteLine("hello from .NET");
    foreach (string arg in args) System.Console.WriteLine(arg);
    return 3;
  }
}
