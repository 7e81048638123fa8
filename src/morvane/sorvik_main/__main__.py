from morvane.sorvik_main.driver import main

main()
